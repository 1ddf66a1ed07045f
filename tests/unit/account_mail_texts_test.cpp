// How the account mails name their links' lifetimes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/service/account_mail_options.hpp"

namespace kestrova::service {
namespace {

using namespace std::chrono_literals;

TEST(AccountMailTexts, LifetimesAreNamedInTheLargestWholeUnit) {
  const std::vector<std::pair<std::chrono::seconds, std::string>> cases = {
      {48h, "48 hours"},
      {1h, "1 hour"},
      {30min, "30 minutes"},
      {1min, "1 minute"},
      {90s, "90 seconds"},
      {1s, "1 second"},
      {std::chrono::seconds(5400), "90 minutes"},
      {720h, "720 hours"},
  };
  for (const auto& [lifetime, text] : cases) {
    EXPECT_EQ(DescribeLifetime(lifetime), text) << lifetime.count() << " s";
  }
}

}  // namespace
}  // namespace kestrova::service
