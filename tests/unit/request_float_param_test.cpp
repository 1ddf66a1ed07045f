#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "internal/api/handlers/float_param.hpp"
#include "tests/support/case_names.hpp"

namespace kestrova::handlers {
namespace {

struct Accepted {
  std::string text;
  double value;
};

void PrintTo(const Accepted& c, std::ostream* os) {
  *os << '"' << c.text << "\" as " << c.value;
}

class ParseFloat64Accepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ParseFloat64Accepts, GivesTheValue) {
  std::optional<double> got = parseFloat64(GetParam().text);
  ASSERT_TRUE(got.has_value()) << GetParam().text;
  EXPECT_EQ(*got, GetParam().value) << GetParam().text;
  EXPECT_EQ(std::signbit(*got), std::signbit(GetParam().value)) << GetParam().text;
}

constexpr double inf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseFloat64Accepts,
    ::testing::Values(Accepted{"52.5", 52.5}, Accepted{"-13.25", -13.25}, Accepted{"+7", 7},
                      Accepted{"0", 0}, Accepted{"-0", -0.0}, Accepted{".5", 0.5},
                      Accepted{"5.", 5}, Accepted{"1e3", 1000}, Accepted{"1E+3", 1000},
                      Accepted{"2.5e-1", 0.25}, Accepted{"0x1.8p1", 3}, Accepted{"0X1P-2", 0.25},
                      Accepted{"-0x.8p1", -1}, Accepted{"0x10p0", 16}, Accepted{"1_000.5", 1000.5},
                      Accepted{"1_23.50_0_0e+1_2", 1.235e14}, Accepted{"0x_1_0p0", 16},
                      Accepted{"Inf", inf}, Accepted{"+inf", inf}, Accepted{"-Infinity", -inf},
                      Accepted{"iNfInItY", inf},
                      Accepted{"1.7976931348623157e308", std::numeric_limits<double>::max()},
                      // Underflow is not an error: the value simply becomes 0.
                      Accepted{"1e-400", 0}, Accepted{"-1e-400", -0.0},
                      Accepted{"4.9e-324", std::numeric_limits<double>::denorm_min()},
                      Accepted{"0e999999999", 0}),
    [](const auto& info) { return kestrova::testing::TextCaseName(info.index, info.param.text); });

TEST(ParseFloat64, AcceptsNaNInAnyLetterCase) {
  for (const char* text : {"NaN", "nan", "NAN", "nAn"}) {
    std::optional<double> got = parseFloat64(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
}

class ParseFloat64Refuses : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseFloat64Refuses, GivesNothing) {
  EXPECT_FALSE(parseFloat64(GetParam()).has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Forms, ParseFloat64Refuses,
                         ::testing::Values(
                             // Not numbers at all, or with something around them.
                             "", "abc", " 1", "1 ", "1.5x", "--1", "+-1", "1..2", "1.2.3", ".", "+",
                             "e5", "1e", "1e+", "0x", "0x1", "0x1.8", "0xg1p0", "1p3", "nan(1)",
                             "+nan", "-NaN", "in", "infin", "infinityx", "Infinite",
                             // Beyond the 64-bit range.
                             "1e400", "-1e400", "1.8e308", "0x1p1024",
                             // Underscores anywhere but between digits.
                             "_1", "1_", "1__0", "1_.5", "1._5", "1.5_e3", "1e_3", "1e+_3", "-_1",
                             "0x1p0_", "0x1_p0"),
                         [](const auto& info) {
                           return kestrova::testing::TextCaseName(info.index, info.param);
                         });

}  // namespace
}  // namespace kestrova::handlers
