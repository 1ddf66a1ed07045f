/*
 * Checks the JSON each value kind produces, either from a value built in place or from database
 * text that is decoded first and then encoded. Nulls, numbers and status records go through one
 * shared encoding helper, so most checks are a plain string comparison. Timestamps also depend on
 * the process time zone, so their test sets TZ before each conversion, and its fixture puts the
 * old setting back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/database/types.hpp"

namespace kestrova::database {
namespace {

template <class T>
std::string JSONOf(const T& v) {
  return json::Encode(v).value();
}

template <class T>
T FromText(std::string_view text) {
  T v;
  const auto status = v.DecodeCell(pg::Cell{text, false});
  // The message after << is built only when the check fails, so error() is read only when there is
  // no value.
  EXPECT_TRUE(status.has_value()) << text << ": " << status.error().message();
  return v;
}

TEST(ValueKindJSONTest, NullableKinds) {
  EXPECT_EQ(JSONOf(NullText{}), "null");
  EXPECT_EQ(JSONOf(NullText{"<b>", true}), R"("\u003cb\u003e")");
  EXPECT_EQ(JSONOf(NullText{"", true}), R"("")");
  EXPECT_EQ(JSONOf(NullInt8{}), "null");
  // The minimum is written as a subtraction because 9223372036854775808 alone does not fit a
  // signed 64-bit literal.
  EXPECT_EQ(JSONOf(NullInt8{-9223372036854775807 - 1, true}), "-9223372036854775808");
  EXPECT_EQ(JSONOf(NullInt4{0, true}), "0");
  EXPECT_EQ(JSONOf(NullInt4{}), "null");
  EXPECT_EQ(JSONOf(NullBool{false, true}), "false");
  // The valid flag decides: a payload of true with the flag off still encodes as null.
  EXPECT_EQ(JSONOf(NullBool{true, false}), "null");
  EXPECT_EQ(JSONOf(NullFloat8{52.52, true}), "52.52");
  EXPECT_EQ(JSONOf(NullFloat8{}), "null");
  // JSON has no number for NaN, so encoding must fail here. Encode is called directly because
  // JSONOf goes straight to value().
  EXPECT_FALSE(json::Encode(FromText<NullFloat8>("NaN")).has_value());
  EXPECT_EQ(JSONOf(Inet{"192.0.2.1", true}), R"("192.0.2.1")");
  EXPECT_EQ(JSONOf(Inet{}), "null");
}

// Digits must pass through as text. Going through a double would turn 4.50 into 4.5 and round the
// 51-digit case. NaN and the infinities become quoted strings, where NullFloat8 refuses NaN.
TEST(ValueKindJSONTest, NumericKeepsTheDatabaseDigits) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"4.50", "4.50"},
      {"5", "5"},
      {"0.00", "0.00"},
      {"-0.0050", "-0.0050"},
      {"NaN", R"("NaN")"},
      {"Infinity", R"("Infinity")"},
      {"-Infinity", R"("-Infinity")"},
      {"123456789012345678901234567890.000000000000000000001",
       "123456789012345678901234567890.000000000000000000001"},
  };
  for (const auto& [cell, want] : cases) {
    EXPECT_EQ(JSONOf(FromText<Numeric>(cell)), want) << cell;
  }
  EXPECT_EQ(JSONOf(Numeric{}), "null");
}

// Runs each test under a time zone of its own and restores the process's zone after.
class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      saved_ = tz;
    }
  }
  void TearDown() override {
    // Tests whether TZ was set at all, not whether it was empty: an empty TZ is put back as empty,
    // an unset one is removed.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // POSIX zone strings count hours west of Greenwich as positive, so EST5 is -05:00 and IST-5:30
  // is +05:30. Without tzset the C library may keep using the previous zone.
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, TimestampJSONInTheLocalZone) {
  struct Case {
    const char* zone;
    std::string_view cell;
    std::string_view want;
  };
  // Trailing zeros of the fraction are dropped (.100 becomes .1) and a zero offset is written as
  // Z. Years have at least four digits and count astronomically, so 1 BC is 0000 and 44 BC is
  // -0043. In the first Central European row 23:30 plus one hour moves the date into February.
  const Case cases[] = {
      {"UTC0", "2025-01-31 08:05:09.5+00", R"("2025-01-31T08:05:09.5Z")"},
      {"UTC0", "2025-01-31 08:05:09+00", R"("2025-01-31T08:05:09Z")"},
      {"UTC0", "2025-01-31 08:05:09.123456+00", R"("2025-01-31T08:05:09.123456Z")"},
      {"UTC0", "2025-01-31 08:05:09.100+00", R"("2025-01-31T08:05:09.1Z")"},
      // Central Europe: +01:00 in winter, +02:00 in summer.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2025-01-31 23:30:00+00", R"("2025-02-01T00:30:00+01:00")"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2025-07-01 12:00:00.25+00",
       R"("2025-07-01T14:00:00.25+02:00")"},
      {"EST5", "2025-01-01 02:00:00+00", R"("2024-12-31T21:00:00-05:00")"},
      {"IST-5:30", "2025-01-01 00:00:00+00", R"("2025-01-01T05:30:00+05:30")"},
      // Offsets in the cell are applied before conversion.
      {"UTC0", "2025-01-01 05:30:00+05:30", R"("2025-01-01T00:00:00Z")"},
      {"UTC0", "1969-12-31 23:59:59.999999+00", R"("1969-12-31T23:59:59.999999Z")"},
      {"UTC0", "2400-02-29 00:00:00+00", R"("2400-02-29T00:00:00Z")"},
      {"UTC0", "0999-12-31 23:59:59+00", R"("0999-12-31T23:59:59Z")"},
      {"UTC0", "1000-01-01 00:00:00+00", R"("1000-01-01T00:00:00Z")"},
      {"UTC0", "9999-12-31 23:59:59.999999+00", R"("9999-12-31T23:59:59.999999Z")"},
      {"UTC0", "12345-06-07 00:00:00+00", R"("12345-06-07T00:00:00Z")"},
      {"UTC0", "0001-01-01 00:00:00+00 BC", R"("0000-01-01T00:00:00Z")"},
      {"UTC0", "0044-03-15 12:00:00+00 BC", R"("-0043-03-15T12:00:00Z")"},
      {"UTC0", "infinity", R"("infinity")"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "-infinity", R"("-infinity")"},
  };
  for (const auto& c : cases) {
    UseZone(c.zone);
    EXPECT_EQ(JSONOf(FromText<Timestamp>(c.cell)), c.want) << c.zone << " " << c.cell;
  }
  EXPECT_EQ(JSONOf(Timestamp{}), "null");
}

// A null status encodes as an object with an empty string and valid false, not as null like the
// other kinds. A status without the Null wrapper is a bare string.
TEST(ValueKindJSONTest, StatusRecords) {
  EXPECT_EQ(JSONOf(NullRequestStatus{RequestStatus{"approved"}, true}),
            R"({"request_status":"approved","valid":true})");
  EXPECT_EQ(JSONOf(NullRequestStatus{}), R"({"request_status":"","valid":false})");
  EXPECT_EQ(JSONOf(NullResponseStatus{ResponseStatus{"pending"}, true}),
            R"({"response_status":"pending","valid":true})");
  EXPECT_EQ(JSONOf(NullResponseStatus{}), R"({"response_status":"","valid":false})");
  EXPECT_EQ(JSONOf(RequestStatus{"in_progress"}), R"("in_progress")");
}

}  // namespace
}  // namespace kestrova::database
