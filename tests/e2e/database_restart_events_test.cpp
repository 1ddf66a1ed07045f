// An event stream opened, resuming from an id, while the database restarts
// (pg_ctl restart -m fast): what opening it reads (the account, where the id
// stands) runs again once the server is back, so the client gets its
// stream, and then the events committed after the restart.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/outage_support.hpp"
#include "tests/support/api_client.hpp"
#include "tests/support/event_stream_client.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DatabaseRestart, AnEventStreamOpenedDuringTheRestartIsServed) {
  PrivateCluster cluster;
  ApiServer server(KESTROVA_API_BINARY, cluster.URL());
  const TestUser user = RegisterUser(server);
  auto record = [&] {
    return SqlAt(cluster.URL(),
                 "INSERT INTO events (kind, recipients, request_id) VALUES "
                 "('request.status', ARRAY[" +
                     std::to_string(user.id) + "::bigint], 0) RETURNING id");
  };
  const std::string last = record();

  std::atomic<bool> restarting{true};
  auto restart = std::async(std::launch::async, [&] {
    cluster.Restart();
    restarting = false;
  });
  // Streams opened one after another while the restart lasts.
  std::vector<int> statuses;
  std::vector<std::unique_ptr<EventStreamClient>> streams;
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 50 && restarting; ++i) {
    streams.push_back(std::make_unique<EventStreamClient>(server.Port(), user.accessToken, last));
    statuses.push_back(streams.back()->Status());
  }
  restart.get();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 200)) << streams.back()->Body();

  // The first of them hears of what is committed afterwards.
  record();
  auto event = streams.front()->Next(5s);
  ASSERT_TRUE(event) << streams.front()->Body();
  EXPECT_EQ(event->event, "request.status");
  ExpectGracefulStop(server.Process());
}

}  // namespace
}  // namespace kestrova::testing
