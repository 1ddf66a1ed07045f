/*
 * Pins the exact text the JSON writer produces, byte for byte. Most tests pass one value to Encode
 * and compare the returned string, while the last drives a Writer by hand over a caller's string.
 * Records are written through their Fields() table, which sets the member order and marks the
 * members left out when empty. Encode returns a result that can fail, and non-finite numbers are
 * the failure shown here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/json/writer.hpp"

namespace kestrova::json {
namespace {

// Calling value() on a failed result throws, so an unexpected encoding error fails the test
// instead of passing as an empty string.
std::string EncodeString(std::string_view s) {
  return Encode(std::string(s)).value();
}

struct StringCase {
  std::string_view name;
  std::string input;
  std::string want;
};

TEST(JSONWriterTest, StringEscapes) {
  const StringCase cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline, return, tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"html-sensitive", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"delete and slash stay", "\x7f/", "\"\x7f/\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other multibyte stays", "é€😀\u2027\u202a", "\"é€😀\u2027\u202a\""},
      {"replacement character stays", "\uFFFD", "\"\uFFFD\""},
      {"plain runs between escapes and multibyte", "Straße 5, <Hof> \"A\"\tEnde",
       R"("Straße 5, \u003cHof\u003e \"A\"\tEnde")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeString(c.input), c.want) << c.name;
  }
}

TEST(JSONWriterTest, InvalidUTF8BecomesReplacementPerByte) {
  const StringCase cases[] = {
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"invalid lead", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"overlong two-byte", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated at end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"truncated before ascii", "\xe2\x82<", R"("\ufffd\ufffd\u003c")"},
      {"largest code point is valid", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeString(c.input), c.want) << c.name;
  }
}

TEST(JSONWriterTest, FloatForms) {
  // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
  // range: 1e20 is spelled out with its zeros, 1e21 becomes "1e+21". Small exponents carry no
  // padding zero, so 1e-7 stays "1e-7". Negative zero keeps its sign.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789.123, "123456789.123"},
      {52.520008, "52.520008"},
      {5e-324, "5e-324"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(Encode(value).value(), want) << want;
  }
}

TEST(JSONWriterTest, NonFiniteFloatsFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The bad number follows a valid one inside an array, so an error met after output has begun
    // must still fail the whole encoding.
    EXPECT_FALSE(Encode(std::vector<double>{1, v}).has_value()) << v;
  }
}

TEST(JSONWriterTest, Integers) {
  EXPECT_EQ(Encode(std::vector<std::int64_t>{0, -1, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()})
                .value(),
            "[0,-1,-9223372036854775808,9223372036854775807]");
  EXPECT_EQ(Encode(std::int32_t{-7}).value(), "-7");
}

struct Inner {
  std::string Name;
  static constexpr auto Fields() { return std::tuple{KESTROVA_FIELD(Inner, Name, "name")}; }
};

struct Outer {
  std::int64_t ID = 0;
  std::string Title;
  std::optional<std::string> Note;
  std::optional<std::string> Skipped;
  std::int32_t Zero = 0;
  bool Flag = false;
  std::vector<Inner> Items;
  std::vector<std::int64_t> None;
  double Ratio = 0;
  static constexpr auto Fields() {
    // Only the OMITEMPTY entries can vanish from the output. An empty optional listed with the
    // plain macro is written as null.
    return std::tuple{KESTROVA_FIELD(Outer, ID, "id"),
                      KESTROVA_FIELD(Outer, Title, "title"),
                      KESTROVA_FIELD(Outer, Note, "note"),
                      KESTROVA_FIELD_OMITEMPTY(Outer, Skipped, "skipped"),
                      KESTROVA_FIELD_OMITEMPTY(Outer, Zero, "zero"),
                      KESTROVA_FIELD(Outer, Flag, "flag"),
                      KESTROVA_FIELD(Outer, Items, "items"),
                      KESTROVA_FIELD(Outer, None, "none"),
                      KESTROVA_FIELD(Outer, Ratio, "ratio")};
  }
};

TEST(JSONWriterTest, RecordsKeepDeclarationOrderAndOmitEmpty) {
  Outer v;
  v.ID = 42;
  v.Title = "x";
  v.Items = {{"a"}, {"b"}};
  v.Ratio = 0.5;
  // Flag is false and None has no elements, yet both appear, since neither is marked for omission.
  // Skipped and Zero are missing because they are.
  EXPECT_EQ(Encode(v).value(),
            R"({"id":42,"title":"x","note":null,"flag":false,"items":[{"name":"a"},{"name":"b"}],)"
            R"("none":[],"ratio":0.5})");

  v.Note = "";
  v.Skipped = "";  // present, so not empty
  v.Zero = 3;
  v.Items.clear();
  EXPECT_EQ(Encode(v).value(),
            R"({"id":42,"title":"x","note":"","skipped":"","zero":3,"flag":false,"items":[],)"
            R"("none":[],"ratio":0.5})");
}

TEST(JSONWriterTest, ObjectKeysInByteOrder) {
  const Object answer{{"success", true},
                      {"volunteer_id", std::int64_t{9}},
                      {"request_id", std::int64_t{7}},
                      {"message", std::string("ok")}};
  // The keys are given out of order on purpose; the output is sorted, not in insertion order.
  EXPECT_EQ(Encode(answer).value(),
            R"({"message":"ok","request_id":7,"success":true,"volunteer_id":9})");
  // Sorting compares bytes, so "B" (0x42) precedes "a" (0x61), and the two-byte letter starting
  // with 0xc3 comes last.
  EXPECT_EQ(Encode(Object{{"b", true}, {"B", false}, {"\xc3\xa9", true}, {"a", false}}).value(),
            "{\"B\":false,\"a\":false,\"b\":true,\"\xc3\xa9\":true}");
  EXPECT_EQ(Encode(Object{}).value(), "{}");
}

TEST(JSONWriterTest, StreamsIntoTheCallersBuffer) {
  // The existing text must survive: the writer appends to the caller's string rather than
  // replacing it.
  std::string out = "prefix ";
  Writer w(out);
  w.BeginArray();
  w.BeginObject();
  w.Key("k<");
  // The digits are copied as given. Passing through a double would lose the trailing zero of 4.50.
  w.RawNumber("4.50");
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  w.Null();
  w.EndArray();
  EXPECT_FALSE(w.Failed());
  // No call above asks for a comma; the writer places them itself between members and elements,
  // including after a nested object closes.
  EXPECT_EQ(out, R"(prefix [{"k\u003c":4.50,"empty":[]},null])");
}

}  // namespace
}  // namespace kestrova::json
