/*
 * Feeds JSON request bodies to Decode and checks which are refused, which are accepted and what
 * the record's members hold afterwards. Input::Fields() supplies the table that pairs keys with
 * members, and Decode fills the record through it. The two table-driven tests build a fresh Input
 * per body, so a value left by one case can't satisfy the next. Failing cases look at the returned
 * status alone and say nothing about the record's contents after an error. The last two tests
 * assemble their bodies in code to reach the nesting limit and large sizes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "internal/platform/json/decode.hpp"

namespace kestrova::json {
namespace {

// Title starts as "keep" rather than empty, so a test can tell a member that Decode left alone
// from one it cleared. The optional members separate absent or null from present but empty.
struct Input {
  std::string Title = "keep";
  std::int64_t RequestTypeID = 0;
  std::int32_t Rating = 0;
  double Latitude = 0;
  bool Urgent = false;
  std::optional<std::string> Comment;
  std::optional<std::int32_t> Limit;
  std::string title;  // differs from Title's key only by case
  static constexpr auto Fields() {
    // The order of entries is part of the behaviour under test: a key without an exact match goes
    // to the first entry that matches once case is ignored. Moving the "Title" entry ahead of
    // "title" would send "TITLE" to the other member.
    return std::tuple{KESTROVA_FIELD(Input, Title, "title"),
                      KESTROVA_FIELD(Input, RequestTypeID, "request_type_id"),
                      KESTROVA_FIELD(Input, Rating, "rating"),
                      KESTROVA_FIELD(Input, Latitude, "latitude"),
                      KESTROVA_FIELD(Input, Urgent, "urgent"),
                      KESTROVA_FIELD(Input, Comment, "comment"),
                      KESTROVA_FIELD(Input, Limit, "limit"),
                      KESTROVA_FIELD(Input, title, "Title")};
  }
};

TEST(JSONDecodeTest, BodiesThatFail) {
  // The integer rows lie one past each limit, such as 2147483648 for an int32. 1.0 and 1e2 are
  // whole numbers but still fail for an integer member, so the written form counts and not just
  // the value.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"empty", ""},
      {"only white space", " \n\t "},
      {"array", "[]"},
      {"string", R"("x")"},
      {"number", "3"},
      {"boolean", "true"},
      {"malformed", R"({"title": )"},
      {"trailing comma", R"({"title":"a",})"},
      {"syntax error after the first member", R"({"title":"a" "rating":1})"},
      {"null glued to text", "nullx"},
      {"quoted number for int", R"({"request_type_id":"3"})"},
      {"fraction for int", R"({"request_type_id":4.5})"},
      {"integral fraction for int", R"({"request_type_id":1.0})"},
      {"exponent for int", R"({"rating":1e2})"},
      {"int32 overflow", R"({"rating":2147483648})"},
      {"int32 underflow", R"({"rating":-2147483649})"},
      {"int64 overflow", R"({"request_type_id":9223372036854775808})"},
      {"int64 underflow", R"({"request_type_id":-9223372036854775809})"},
      {"huge double", R"({"latitude":1e400})"},
      {"string for double", R"({"latitude":"1"})"},
      {"number for string", R"({"title":5})"},
      {"object for string", R"({"title":{}})"},
      {"number for bool", R"({"urgent":1})"},
      {"string for bool", R"({"urgent":"true"})"},
      {"number for optional string", R"({"comment":1})"},
      {"fraction for optional int", R"({"limit":2.5})"},
  };
  for (const auto& [name, body] : cases) {
    Input in;
    EXPECT_FALSE(Decode(body, in).has_value()) << name;
  }
}

TEST(JSONDecodeTest, BodiesThatDecode) {
  struct Case {
    std::string_view name;
    std::string_view body;
    // A function per row, because each body is judged by different members.
    std::function<void(const Input&)> check;
  };
  // Reading ends with the first complete value: {"rating":3}{"rating":4} leaves 3, and text after
  // a closing brace is ignored. "null {" passes in the same way, though "nullx" is refused in the
  // table above because the letter is glued to the word.
  const Case cases[] = {
      {"empty object keeps zero values", "{}",
       [](const Input& in) {
         EXPECT_EQ(in.Title, "keep");
         EXPECT_EQ(in.RequestTypeID, 0);
         EXPECT_FALSE(in.Comment);
       }},
      {"top-level null", " null ", [](const Input& in) { EXPECT_EQ(in.Title, "keep"); }},
      {"null then text", "null {", [](const Input& in) { EXPECT_EQ(in.Title, "keep"); }},
      {"object then garbage", R"({"rating":3} trailing {{{ garbage)",
       [](const Input& in) { EXPECT_EQ(in.Rating, 3); }},
      {"object glued to garbage", R"({"rating":3}x)",
       [](const Input& in) { EXPECT_EQ(in.Rating, 3); }},
      {"second object ignored", R"({"rating":3}{"rating":4})",
       [](const Input& in) { EXPECT_EQ(in.Rating, 3); }},
      {"all kinds",
       R"({"title":"T","request_type_id":-9223372036854775808,"rating":2147483647,)"
       R"("latitude":52.5,"urgent":true,"comment":"","limit":-2147483648})",
       [](const Input& in) {
         EXPECT_EQ(in.Title, "T");
         // The magnitude of this minimum, 9223372036854775808, doesn't fit a positive int64, so a
         // decoder that read the digits first and negated them afterwards would overflow.
         EXPECT_EQ(in.RequestTypeID, std::numeric_limits<std::int64_t>::min());
         EXPECT_EQ(in.Rating, 2147483647);
         EXPECT_EQ(in.Latitude, 52.5);
         EXPECT_TRUE(in.Urgent);
         // An empty string is a present value, not the same as null or a missing key.
         EXPECT_EQ(in.Comment, "");
         EXPECT_EQ(in.Limit, std::numeric_limits<std::int32_t>::min());
       }},
      {"integers and exponents for a double", R"({"latitude":-0,"rating":-0})",
       [](const Input& in) {
         // Comparison treats -0 and 0 as equal, so the sign of the double isn't checked here.
         EXPECT_EQ(in.Latitude, 0);
         EXPECT_EQ(in.Rating, 0);
       }},
      {"double literal rounds to nearest", R"({"latitude":1.2345678901234567e20})",
       [](const Input& in) { EXPECT_EQ(in.Latitude, 1.2345678901234567e20); }},
      {"large integer for a double", R"({"latitude":18446744073709551615})",
       [](const Input& in) { EXPECT_EQ(in.Latitude, 18446744073709551615.0); }},
      {"underflow to zero", R"({"latitude":1e-400})",
       [](const Input& in) { EXPECT_EQ(in.Latitude, 0); }},
      {"case-insensitive key", R"({"REQUEST_Type_ID":5,"RATING":2})",
       [](const Input& in) {
         EXPECT_EQ(in.RequestTypeID, 5);
         EXPECT_EQ(in.Rating, 2);
       }},
      {"long s folds to s", "{\"reque\xc5\xbft_type_id\":6}",
       [](const Input& in) { EXPECT_EQ(in.RequestTypeID, 6); }},
      {"exact key preferred", R"({"Title":"upper","title":"lower"})",
       [](const Input& in) {
         // Both keys match both members when case is ignored. The exact spelling decides,
         // whichever comes first in the document.
         EXPECT_EQ(in.Title, "lower");
         EXPECT_EQ(in.title, "upper");
       }},
      {"folded key picks the first field", R"({"TITLE":"x"})",
       [](const Input& in) {
         EXPECT_EQ(in.Title, "x");
         EXPECT_EQ(in.title, "");
       }},
      {"later duplicate wins, in document order",
       R"({"rating":1,"RATING":2,"rating":3,"Rating":4})",
       [](const Input& in) { EXPECT_EQ(in.Rating, 4); }},
      {"null keeps a plain field", R"({"title":"a","title":null})",
       [](const Input& in) { EXPECT_EQ(in.Title, "a"); }},
      {"null resets an optional field", R"({"comment":"c","limit":3,"comment":null,"limit":null})",
       [](const Input& in) {
         // Both members were set earlier in the same body, so this shows null clearing a value and
         // not merely leaving the default.
         EXPECT_FALSE(in.Comment);
         EXPECT_FALSE(in.Limit);
       }},
      {"unknown keys ignored, however nested",
       R"({"extra":{"a":[1,{"b":null}],"rating":"no"},"x":[[[]]],"rating":1})",
       [](const Input& in) { EXPECT_EQ(in.Rating, 1); }},
      {"escapes decoded", R"({"title":"a\"\u00e9\ud83d\ude00\n\/"})",
       [](const Input& in) { EXPECT_EQ(in.Title, "a\"é😀\n/"); }},
      {"invalid UTF-8 becomes U+FFFD per byte", "{\"title\":\"a\xff\xe2\x82z\"}",
       [](const Input& in) { EXPECT_EQ(in.Title, "a\uFFFD\uFFFD\uFFFDz"); }},
  };
  for (const auto& c : cases) {
    Input in;
    const auto status = Decode(c.body, in);
    // The assertion comes before the check because a failed decode would make the member values
    // meaningless. It ends the whole test, so later rows don't run.
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().message();
    SCOPED_TRACE(c.name);
    c.check(in);
  }
}

TEST(JSONDecodeTest, DeepNestingInIgnoredMembers) {
  std::string body = R"({"x":)";
  // With the enclosing object this makes 9,999 levels. The "rating" member after the brackets
  // proves that decoding resumes properly once the ignored value is skipped.
  body.append(9998, '[');
  body.append(9998, ']');
  body.append(R"(,"rating":7})");
  Input in;
  ASSERT_TRUE(Decode(body, in).has_value());
  EXPECT_EQ(in.Rating, 7);

  // One level more than the parser allows.
  std::string tooDeep = R"({"x":)";
  // 10,000 arrays inside one object make 10,001 levels, and the body fails although the key is
  // unknown: ignored values still count towards the depth.
  tooDeep.append(10000, '[');
  tooDeep.append(10000, ']');
  tooDeep.append("}");
  EXPECT_FALSE(Decode(tooDeep, in).has_value());
}

TEST(JSONDecodeTest, LargeBodiesDecode) {
  // Longer than any inline buffer, with long strings and many members.
  std::string title(100000, 'a');
  std::string body = "{";
  for (int i = 0; i < 1000; ++i) {
    // Each member ends with a comma, so "title" has to be appended last; a trailing comma would
    // make the body invalid. The whole comes to roughly 210,000 bytes.
    body.append("\"k").append(std::to_string(i)).append("\":\"").append(100, 'v').append("\",");
  }
  body.append("\"title\":\"").append(title).append("\"}");
  Input in;
  ASSERT_TRUE(Decode(body, in).has_value());
  EXPECT_EQ(in.Title, title);
}

}  // namespace
}  // namespace kestrova::json
