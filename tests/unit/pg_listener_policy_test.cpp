// The listener's policy on twins of the database server and the clock in
// memory: LISTEN and its probe, the probe's verdict, the probe of a quiet
// connection, a broken connection opened again after the pause, and Stop
// wherever the listener waits. No cluster, and no waiting on real time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "internal/platform/pg/listener_policy.hpp"
#include "tests/support/pg_memory_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
using MemoryListener = pg::BasicListener<MemoryPgConnections, ManualClock>;
using Events = std::vector<std::string>;

constexpr auto kRetry = 500ms;
constexpr auto kProbeWait = 5s;
constexpr auto kInterval = MemoryListener::kProbeInterval;
constexpr auto kTimeout = MemoryListener::kStatementTimeout;

// A listener on the channel "jobs" of a server in memory, and the callbacks
// it made, by name, in order.
class Rig {
 public:
  Rig() : listener_(io_.get_executor(), &server, "jobs", kRetry, kProbeWait) {}
  ~Rig() {
    if (started_) {
      Stop();
      EXPECT_TRUE(done_) << "Run did not end on Stop";
    }
  }

  void Start() {
    started_ = true;
    boost::asio::co_spawn(io_, RunUntilStopped(listener_, Callbacks(), done_),
                          boost::asio::detached);
    Step();
  }
  void Stop() {
    listener_.Stop();
    Step();
  }
  // Runs what is ready, after the clock moved by step. The loop sees a
  // timer of the manual clock due within a millisecond of real time.
  void Step(ManualClock::duration step = 0ms) {
    ManualClock::Advance(step);
    io_.run_for(3ms);
    io_.poll();
  }
  // The callbacks made since the last call.
  Events Take() { return std::exchange(events_, {}); }
  bool Done() const { return done_; }

  MemoryPgServer server;

 private:
  static Task<void> RunUntilStopped(MemoryListener& listener, pg::ListenerCallbacks callbacks,
                                    bool& done) {
    co_await listener.Run(std::move(callbacks));
    done = true;
  }
  pg::ListenerCallbacks Callbacks() {
    return pg::ListenerCallbacks{
        .listening = [this] { events_.push_back("listening"); },
        .notified = [this] { events_.push_back("notified"); },
        .broken =
            [this](const Error& error) {
              EXPECT_TRUE(error.Is(pg::ErrConnectionLost) || error.Is(pg::ErrCanceled))
                  << error.message();
              events_.push_back("broken");
            },
        .unheard = [this] { events_.push_back("unheard"); },
        .heard = [this] { events_.push_back("heard"); }};
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  MemoryListener listener_;
  Events events_;
  bool started_ = false;
  bool done_ = false;
};

TEST(ListenerTwin, ListensOnItsChannelAndHearsItsProbeApartFromTheChannel) {
  Rig rig;
  rig.Start();
  EXPECT_EQ(rig.Take(), (Events{"listening", "heard"}));
  // LISTEN on both channels from the connection, NOTIFY of the probe from a
  // second one, closed since.
  const auto& sql = rig.server.statements;
  ASSERT_EQ(sql.size(), 3u);
  EXPECT_EQ(sql[0], "LISTEN jobs");
  ASSERT_TRUE(sql[1].starts_with("LISTEN jobs_probe_")) << sql[1];
  EXPECT_EQ(sql[1].size(), std::string("LISTEN jobs_probe_").size() + 8);
  EXPECT_EQ(sql[2], "NOTIFY " + sql[1].substr(7));
  EXPECT_EQ(rig.server.opens.size(), 2u);
  EXPECT_EQ(rig.server.Open(), 1u);

  // Two notifications read at once make one call; another channel's none.
  rig.server.Notify("jobs");
  rig.server.Notify("jobs");
  rig.Step();
  EXPECT_EQ(rig.Take(), (Events{"notified"}));
  rig.server.Notify("jobs_other");
  rig.Step();
  EXPECT_EQ(rig.Take(), Events{});
}

TEST(ListenerTwin, TheProbeSaysWhetherNotificationsReachTheConnection) {
  struct Case {
    const char* name;
    bool deaf = false;
    int refusedOpen = 0;                         // counted from 1; 0 none
    const char* unanswered = "";                 // statements left unanswered
    ManualClock::duration listeningAfter = 0ms;  // LISTEN done and the probe sent
    const char* verdict = nullptr;               // none: the probe was never sent
    ManualClock::duration verdictAfter = 0ms;    // after listening
  };
  const Case cases[] = {
      {.name = "on the server itself", .verdict = "heard"},
      {.name = "behind a pooler in transaction mode",
       .deaf = true,
       .verdict = "unheard",
       .verdictAfter = kProbeWait},
      {.name = "the probe's sender refused", .refusedOpen = 2},
      {.name = "the probe's NOTIFY unanswered", .unanswered = "NOTIFY", .listeningAfter = kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.deaf = c.deaf;
    rig.server.refusedOpens = {c.refusedOpen};
    rig.server.unanswered = c.unanswered;
    rig.Start();
    if (c.listeningAfter > 0ms) {
      rig.Step(c.listeningAfter - 1ms);
      EXPECT_EQ(rig.Take(), Events{});
      rig.Step(1ms);
    }
    Events expected{"listening"};
    if (c.verdict != nullptr && c.verdictAfter == 0ms) {
      expected.push_back(c.verdict);
    }
    EXPECT_EQ(rig.Take(), expected);
    if (c.verdict != nullptr && c.verdictAfter > 0ms) {
      rig.Step(c.verdictAfter - 1ms);
      EXPECT_EQ(rig.Take(), Events{});
      rig.Step(1ms);
      EXPECT_EQ(rig.Take(), (Events{c.verdict}));
    }
    // One verdict at most, and the connection kept either way.
    rig.Step(2 * kProbeWait);
    EXPECT_EQ(rig.Take(), Events{});
    EXPECT_EQ(rig.server.Count("LISTEN jobs"), 2u);
    rig.server.Notify("jobs");
    rig.Step();
    EXPECT_EQ(rig.Take(), c.deaf ? Events{} : Events{"notified"});
  }
}

TEST(ListenerTwin, AQuietConnectionIsProbedAndOneThatDoesNotAnswerIsOpenedAgain) {
  Rig rig;
  rig.Start();
  rig.Take();
  rig.Step(kInterval - 1ms);
  EXPECT_EQ(rig.server.Count("SELECT 1"), 0u);
  rig.Step(1ms);
  EXPECT_EQ(rig.server.Count("SELECT 1"), 1u);

  // A notification shows the connection alive: the next probe comes a whole
  // interval after it.
  rig.Step(5s);
  rig.server.Notify("jobs");
  rig.Step();
  EXPECT_EQ(rig.Take(), (Events{"notified"}));
  rig.Step(kInterval - 1ms);
  EXPECT_EQ(rig.server.Count("SELECT 1"), 1u);
  rig.Step(1ms);
  EXPECT_EQ(rig.server.Count("SELECT 1"), 2u);

  // The network dropped the connection without a word: the probe goes
  // unanswered, and past the statement's time-out the connection is given
  // up and opened again after the pause.
  rig.server.unanswered = "SELECT";
  rig.Step(kInterval);
  EXPECT_EQ(rig.server.Count("SELECT 1"), 3u);
  rig.Step(kTimeout - 1ms);
  EXPECT_EQ(rig.Take(), Events{});
  rig.Step(1ms);
  EXPECT_EQ(rig.Take(), (Events{"broken"}));
  rig.server.unanswered.clear();
  rig.Step(kRetry);
  EXPECT_EQ(rig.Take(), (Events{"listening", "heard"}));
  EXPECT_EQ(rig.server.Open(), 1u);
}

TEST(ListenerTwin, ABrokenConnectionIsOpenedAgainEveryPauseUntilTheServerTakesIt) {
  Rig rig;
  rig.Start();
  rig.Take();
  rig.server.down = true;
  rig.server.BreakAll();
  rig.Step();
  EXPECT_EQ(rig.Take(), (Events{"broken"}));
  EXPECT_EQ(rig.server.opens.size(), 2u);
  rig.Step(kRetry - 1ms);
  EXPECT_EQ(rig.server.opens.size(), 2u);
  rig.Step(1ms);
  EXPECT_EQ(rig.server.opens.size(), 3u);
  EXPECT_EQ(rig.Take(), (Events{"broken"}));
  rig.Step(kRetry);
  EXPECT_EQ(rig.server.opens.size(), 4u);
  EXPECT_EQ(rig.Take(), (Events{"broken"}));

  rig.server.down = false;
  rig.Step(kRetry);
  EXPECT_EQ(rig.Take(), (Events{"listening", "heard"}));
  EXPECT_EQ(rig.server.Count("LISTEN jobs"), 4u);  // both channels, twice
  rig.server.Notify("jobs");
  rig.Step();
  EXPECT_EQ(rig.Take(), (Events{"notified"}));
}

TEST(ListenerTwin, StopEndsRunWhereverItWaitsAndNoCallbackFollows) {
  struct Case {
    const char* name;
    const char* unanswered = "";
    bool broken = false;
  };
  const Case cases[] = {
      {.name = "waiting for notifications"},
      {.name = "in the pause after a break", .broken = true},
      {.name = "in an unanswered LISTEN", .unanswered = "LISTEN"},
      {.name = "in the probe's unanswered NOTIFY", .unanswered = "NOTIFY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.server.unanswered = c.unanswered;
    rig.Start();
    if (c.broken) {
      rig.server.down = true;
      rig.server.BreakAll();
      rig.Step();
    }
    rig.Take();
    const std::size_t opens = rig.server.opens.size();
    rig.Stop();
    EXPECT_TRUE(rig.Done());
    rig.Step(kTimeout + kRetry);
    EXPECT_EQ(rig.Take(), Events{});
    EXPECT_EQ(rig.server.opens.size(), opens);
    EXPECT_EQ(rig.server.Open(), 0u);
  }
}

}  // namespace
}  // namespace kestrova::testing
