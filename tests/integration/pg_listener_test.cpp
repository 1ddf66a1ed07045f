// The listening connection against the real database: LISTEN takes effect,
// the channel's notifications arrive, and the probe on the listener's own
// channel comes back without counting as one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "internal/platform/pg/listener.hpp"
#include "tests/integration/pg_fixture.hpp"

namespace kestrova::pg {
namespace {

using namespace std::chrono_literals;

class PgListenerTest : public PgFixture {};

TEST_F(PgListenerTest, HearsItsChannelAndItsOwnProbe) {
  auto config = ParseConfig(URL());
  ASSERT_TRUE(config) << config.error().message();
  auto strand = boost::asio::make_strand(io_);
  auto listener =
      std::make_shared<Listener>(strand, *config, "kestrova_listener_test", 100ms, 500ms);
  std::atomic<int> listening{0};
  std::atomic<int> notified{0};
  std::atomic<int> broken{0};
  std::atomic<int> unheard{0};
  std::atomic<int> heard{0};
  auto done = boost::asio::co_spawn(
      strand,
      listener->Run(Listener::Callbacks{.listening = [&] { ++listening; },
                                        .notified = [&] { ++notified; },
                                        .broken = [&](const Error&) { ++broken; },
                                        .unheard = [&] { ++unheard; },
                                        .heard = [&] { ++heard; }}),
      boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return listening == 1; }));
  // Past the probe's wait: it came back, and was not the channel's.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(unheard, 0);
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(notified, 0);

  auto admin = Open(testing::TestDatabaseURL());
  auto sent = Run([&]() -> Task<Result<CommandTag>> {
    auto ctx = Context::Background();
    co_return co_await admin->Exec(*ctx, Statement{"", "NOTIFY kestrova_listener_test"}, Params{});
  }());
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(Eventually([&] { return notified == 1; }));
  EXPECT_EQ(broken, 0);

  boost::asio::post(strand, [listener] { listener->Stop(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kestrova::pg
