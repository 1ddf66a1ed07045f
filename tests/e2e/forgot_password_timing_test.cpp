// Asking for a password reset must not tell, by how long the answer takes,
// whether an address has an account: a thousand requests for a known and a
// thousand for an unknown address, interleaved so both meet the same load,
// have medians within a tenth of each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/api_client.hpp"
#include "tests/support/db_fixture.hpp"
#include "tests/support/process.hpp"

namespace kestrova::testing {
namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

TEST(ForgotPasswordTiming, KnownAndUnknownAddressesTakeTheSameTime) {
  const std::string mailDir = MakeTempDir();
  {
    ApiServer server(KESTROVA_API_BINARY, "", {"MAIL_DIR=" + mailDir});
    const TestUser known = RegisterUser(server);
    const std::string unknown = "nobody-" + UniqueSuffix() + "@example.test";
    const std::string bodies[] = {"{\"email\":\"" + known.email + "\"}",
                                  "{\"email\":\"" + unknown + "\"}"};
    constexpr int kRounds = 1000;
    std::vector<double> micros[2];
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    for (int i = 0; i < kRounds && Clock::now() < deadline; ++i) {
      // Alternate which goes first, so neither always follows the other.
      for (int k = 0; k < 2; ++k) {
        const int which = (i + k) % 2;
        const auto start = Clock::now();
        const ApiResponse response =
            server.Call("POST", "/api/v1/auth/forgot-password", bodies[which]);
        const auto took = Clock::now() - start;
        ASSERT_EQ(response.status, 202) << response.body;
        micros[which].push_back(std::chrono::duration<double, std::micro>(took).count());
      }
    }
    ASSERT_EQ(micros[0].size(), static_cast<std::size_t>(kRounds)) << "ran out of time";
    const double knownMedian = median(micros[0]);
    const double unknownMedian = median(micros[1]);
    RecordProperty("known_median_us", std::to_string(knownMedian));
    RecordProperty("unknown_median_us", std::to_string(unknownMedian));
    EXPECT_LE(std::max(knownMedian, unknownMedian), 1.10 * std::min(knownMedian, unknownMedian))
        << "known " << knownMedian << " µs, unknown " << unknownMedian << " µs";
    std::printf("forgot-password medians: known %.0f us, unknown %.0f us\n", knownMedian,
                unknownMedian);
  }
  std::filesystem::remove_all(mailDir);
}

}  // namespace
}  // namespace kestrova::testing
