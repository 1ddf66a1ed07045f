/*
 * Pins down ParseDuration and FormatDuration at nanosecond resolution over the whole signed 64-bit
 * range. Two tables check each direction against fixed texts, and a last test feeds the
 * formatter's output back into the parser, so the two must agree on units, signs and fractions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "internal/platform/env/duration.hpp"

namespace kestrova::env {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr auto kMax = nanoseconds(std::numeric_limits<std::int64_t>::max());
// The magnitude of kMin is one more than that of kMax, so 9223372036854775808ns is valid only with
// a minus sign, and kMin cannot be negated in 64 bits.
constexpr auto kMin = nanoseconds(std::numeric_limits<std::int64_t>::min());

struct ParseCase {
  const char* text;
  // nullopt means that the text must be rejected.
  std::optional<nanoseconds> want;
};

TEST(ParseDuration, FollowsTheDurationGrammar) {
  // Excess digits are cut off, not rounded or refused: 0.1234567890123456789012345h is about
  // 444444440444.44ns and gives 444444440444. Overflow is an error instead: 2562048h is already
  // past kMax, while 2562047h47m16.854775807s hits it exactly.
  const ParseCase cases[] = {
      {"15m", 15min},
      {"1h30m", 90min},
      {"2.5h", 150min},
      {"168h", 168h},
      {"0", 0ns},
      {"-0", 0ns},
      {"+5s", 5s},
      {"-1.5h", -90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.5.5s", std::nullopt},
      {"100ms", 100ms},
      {"10us", 10us},
      {"10\u00B5s", 10us},  // micro sign
      {"10\u03BCs", 10us},  // Greek mu
      {"7ns", 7ns},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},  // finer than a nanosecond is dropped
      {"0.1234567890123456789012345h", nanoseconds(444444440444)},
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"2562047h47m16.854775808s", std::nullopt},
      {"99999999999999999999ns", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"30", std::nullopt},
      {"1h30", std::nullopt},
      {"7d", std::nullopt},
      {"\u00B5s", std::nullopt},
      {".s", std::nullopt},
      {"-.s", std::nullopt},
      {"s", std::nullopt},
      {"1H", std::nullopt},
      {"1h 30m", std::nullopt},
      {" 1h", std::nullopt},
      {"1h ", std::nullopt},
      {"1m-1s", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // Stops the test on a mismatch, so got is dereferenced below only when it holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got->count(), c.want->count());
    }
  }
}

struct FormatCase {
  nanoseconds d;
  const char* want;
};

TEST(FormatDuration, WritesTheLargestUnitFirst) {
  // Below one second a single unit with a fraction is used, so 999999999ns stays 999.999999ms.
  // From one second up, the units after the largest one are written even when zero: 2h + 5s gives
  // 2h0m5s.
  const FormatCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {1us, "1\u00B5s"},
      {nanoseconds(250500), "250.5\u00B5s"},
      {nanoseconds(1234567), "1.234567ms"},
      {1800us, "1.8ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {1s, "1s"},
      {3200ms, "3.2s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {90250ms, "1m30.25s"},
      {2h + 5s, "2h0m5s"},
      {1h, "1h0m0s"},
      {168h, "168h0m0s"},
      {-1500ms, "-1.5s"},
      {-850ns, "-850ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(FormatDuration, ParsesBackToTheSameDuration) {
  const nanoseconds values[] = {
      0ns,    1ns,  999ns, nanoseconds(250500), nanoseconds(1234567), 59999ms, 2h + 5s + 7ns,
      -90min, kMax, kMin};
  for (auto d : values) {
    SCOPED_TRACE(d.count());
    auto parsed = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->count(), d.count());
  }
}

}  // namespace
}  // namespace kestrova::env
