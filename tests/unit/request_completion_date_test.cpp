#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/service/desired_completion_date.hpp"
#include "tests/support/case_names.hpp"

namespace kestrova::service {
namespace {

struct Accepted {
  std::string text;
  std::int64_t seconds;  // since 1970-01-01T00:00:00Z
  std::int32_t nanos;
};

void PrintTo(const Accepted& c, std::ostream* os) {
  *os << '"' << c.text << "\" at " << c.seconds << " s " << c.nanos << " ns";
}

class CompletionDateAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(CompletionDateAccepts, GivesTheInstant) {
  auto got = parseDesiredCompletionDate(GetParam().text);
  ASSERT_TRUE(got.has_value()) << GetParam().text;
  EXPECT_TRUE(got->Valid);
  EXPECT_EQ(got->Seconds, GetParam().seconds) << GetParam().text;
  EXPECT_EQ(got->Nanos, GetParam().nanos) << GetParam().text;
}

// 2025-03-01T00:00:00Z is 1740787200.
INSTANTIATE_TEST_SUITE_P(
    Layouts, CompletionDateAccepts,
    ::testing::Values(Accepted{"2025-03-01", 1740787200, 0},
                      Accepted{"2025-03-01T18:30:05Z", 1740787200 + 66605, 0},
                      Accepted{"2025-03-01t18:30:05z", 1740787200 + 66605, 0},
                      Accepted{"2025-03-01T18:30:05.25Z", 1740787200 + 66605, 250000000},
                      Accepted{"2025-03-01T18:30:05.123456789Z", 1740787200 + 66605, 123456789},
                      Accepted{"2025-03-01T18:30:05.1234567891Z", 1740787200 + 66605, 123456789},
                      Accepted{"2025-03-01T02:00:00+02:00", 1740787200, 0},
                      Accepted{"2025-02-28T19:30:00-04:30", 1740787200, 0},
                      Accepted{"2024-02-29", 1709164800, 0},
                      Accepted{"1970-01-01T00:00:00Z", 0, 0}),
    [](const auto& info) { return kestrova::testing::TextCaseName(info.index, info.param.text); });

TEST(CompletionDate, NoTextMeansNoDate) {
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto got = parseDesiredCompletionDate(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->Valid);
  }
}

class CompletionDateRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(CompletionDateRefuses, WithItsMessage) {
  auto got = parseDesiredCompletionDate(GetParam());
  ASSERT_FALSE(got.has_value()) << GetParam();
  EXPECT_EQ(got.error().message(), "invalid desired_completion_date");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CompletionDateRefuses,
    ::testing::Values("tomorrow", " 2025-03-01", "2025-03-01 ", "2025-3-1", "25-03-01",
                      "2025/03/01", "2025-13-01", "2025-00-10", "2025-02-29", "2025-04-31",
                      "2025-03-01T", "2025-03-01T18:30Z", "2025-03-01T18:30:05",
                      "2025-03-01 18:30:05Z", "2025-03-01T24:00:00Z", "2025-03-01T18:60:00Z",
                      "2025-03-01T18:30:60Z", "2025-03-01T18:30:05.Z", "2025-03-01T18:30:05+0200",
                      "2025-03-01T18:30:05+02", "2025-03-01T18:30:05+24:00",
                      "2025-03-01T18:30:05Zjunk"),
    [](const auto& info) { return kestrova::testing::TextCaseName(info.index, info.param); });

}  // namespace
}  // namespace kestrova::service
