// The real binary under load of reads by id while its database restarts
// (pg_ctl restart -m fast): the reads whose sessions the restart ended, and
// those that found the server away for that moment, run again on fresh
// connections, so every client gets the request it asked for; directly and
// behind PgBouncer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_load.hpp"
#include "tests/e2e/outage_support.hpp"
#include "tests/support/api_client.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;

std::int64_t Milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void ExpectEveryReadAnsweredAcrossARestart(bool behindPooler) {
  PrivateCluster cluster;
  std::optional<PrivatePooler> pooler;
  std::vector<std::string> settings;
  if (behindPooler) {
    pooler.emplace(cluster);
    settings.push_back("DB_STATEMENT_MODE=unnamed");
  }
  ApiServer server(KESTROVA_API_BINARY, pooler ? pooler->URL() : cluster.URL(), settings);

  const TestUser user = RegisterUser(server);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    const ApiResponse created =
        server.CallAs(user.accessToken, "POST", "/api/v1/requests",
                      R"({"request_type_id":1,"title":"Read me","description":"across a restart",)"
                      R"("latitude":52.52,"longitude":13.405})");
    ASSERT_EQ(created.status, 201) << created.body;
    ids.push_back(std::to_string(created.Json().at("id").as_int64()));
  }

  ClientLoad load(
      server.Port(), kClients,
      [&](int client, int n) {
        return HttpRequest("GET", "/api/v1/requests/" + ids[(client * 7 + n) % ids.size()],
                           user.accessToken);
      },
      false);
  std::this_thread::sleep_for(1s);
  const auto restartBegan = Clock::now();
  cluster.Restart();
  const auto restartEnded = Clock::now();
  // A read that met the restart runs again as soon as the server is back;
  // all have ended by then.
  std::this_thread::sleep_for(2500ms);
  const std::vector<Answer> answers = load.Stop();

  int failed = 0;
  int duringRestart = 0;
  Clock::duration slowest{};
  std::vector<int> statuses;
  for (const Answer& a : answers) {
    if (a.status != 200) {
      ++failed;
      statuses.push_back(a.status);
    }
    if (a.answered >= restartBegan && a.sent <= restartEnded) {
      ++duringRestart;
      slowest = std::max(slowest, a.answered - a.sent);
    }
  }
  std::cout << "reads by id across pg_ctl restart -m fast"
            << (behindPooler ? " behind PgBouncer" : "") << ": " << answers.size() << " reads, "
            << failed << " failed, " << duringRestart << " in flight during the restart (slowest "
            << Milliseconds(slowest) << " ms), the restart took "
            << Milliseconds(restartEnded - restartBegan) << " ms\n";
  EXPECT_EQ(failed, 0) << "statuses of the first failures: "
                       << ::testing::PrintToString(std::vector<int>(
                              statuses.begin(),
                              statuses.begin() + std::min<std::size_t>(statuses.size(), 10)));
  // The load went on through the restart.
  EXPECT_GE(duringRestart, kClients);
  ExpectGracefulStop(server.Process());
}

TEST(DatabaseRestart, EveryReadByIdIsAnsweredAcrossAFastRestart) {
  ExpectEveryReadAnsweredAcrossARestart(false);
}

TEST(DatabaseRestart, EveryReadByIdIsAnsweredAcrossAFastRestartBehindPgBouncer) {
  ExpectEveryReadAnsweredAcrossARestart(true);
}

}  // namespace
}  // namespace kestrova::testing
