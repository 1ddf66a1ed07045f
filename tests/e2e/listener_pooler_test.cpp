// The listening connection behind PgBouncer in transaction mode: LISTEN
// runs, but the session it ran on is the pooler's again at once, so the
// probe on the listener's own channel never comes back, and the listener
// says so.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "internal/platform/pg/listener.hpp"
#include "tests/e2e/outage_support.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

TEST(ListenerBehindAPooler, ReportsThatItsProbeNeverCameBack) {
  PrivateCluster cluster;
  PrivatePooler pooler(cluster);
  auto config = pg::ParseConfig(pooler.URL());
  ASSERT_TRUE(config) << config.error().message();
  boost::asio::io_context io;
  auto listener = std::make_shared<pg::Listener>(io.get_executor(), *config,
                                                 "kestrova_listener_test", 100ms, 500ms);
  std::atomic<int> listening{0};
  std::atomic<int> unheard{0};
  std::atomic<int> heard{0};
  auto done =
      boost::asio::co_spawn(io,
                            listener->Run(pg::Listener::Callbacks{.listening = [&] { ++listening; },
                                                                  .notified = [] {},
                                                                  .broken = [](const Error&) {},
                                                                  .unheard = [&] { ++unheard; },
                                                                  .heard = [&] { ++heard; }}),
                            boost::asio::use_future);
  std::thread thread([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (unheard == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(listening, 1);
  EXPECT_EQ(unheard, 1);
  EXPECT_EQ(heard, 0);
  boost::asio::post(io, [listener] { listener->Stop(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  io.stop();
  thread.join();
}

}  // namespace
}  // namespace kestrova::testing
