#include "internal/platform/from_chars.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace kestrova {
namespace {

// The strtod stand-in (what the libc++ build uses) must read every text the
// way std::from_chars does: same end, same error, same bits.
TEST(FromChars, StrtodStandInMatchesTheStandardOne) {
  constexpr std::string_view texts[] = {
      "0",
      "-0",
      "1.5",
      "-2.25e3",
      ".5",
      "5.",
      "1e",
      "1e+",
      "1e-3x",
      "12abc",
      "",
      "-",
      "+1",
      " 1",
      "\t1",
      "--1",
      "0x1p3",
      "-0x10",
      "0X",
      "inf",
      "-Infinity",
      "nan",
      "NaN(123)",
      "1e309",
      "-1e309",
      "1e-400",
      "5e-324",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
      "123456789012345678901234567890",
      "0.1e-9999999999",
      "e5",
      ".",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    double want = 7;
    double got = 7;
    const auto expected = std::from_chars(text.data(), text.data() + text.size(), want);
    const auto actual = detail::StrtodFromChars(text.data(), text.data() + text.size(), got);
    EXPECT_EQ(actual.ptr - text.data(), expected.ptr - text.data());
    EXPECT_EQ(actual.ec, expected.ec);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));  // the payload of "nan(...)" may differ
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want));
    }
  }
}

}  // namespace
}  // namespace kestrova
