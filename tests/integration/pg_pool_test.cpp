// The pool under load, cancellation, failures and lost sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <iterator>

#include "internal/platform/pg/canceller.hpp"
#include "internal/platform/pg/errors.hpp"
#include "tests/integration/pg_cancel_holding_proxy.hpp"
#include "tests/integration/pg_fixture.hpp"

namespace kestrova::pg {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Drives one pool through load, cancellation, server-side failures and closing, and checks after
// each that it still serves. Most tests share a shape: occupy or break connections, then compare
// the pool's own count from Stat() with the sessions the server reports through Backends(), and
// finish with SelectOne as a probe. Tasks run on the fixture's io_ while the test's thread blocks
// on their futures. Where the order of two requests matters, a test first waits with Eventually
// for the state it needs.
class PgPoolTest : public PgFixture {
 protected:
  // Runs n tasks at once on the fixture's threads; returns how many failed.
  template <class Make>
  int RunConcurrently(int n, Make make) {
    std::vector<std::future<Status>> futures;
    for (int i = 0; i < n; ++i) {
      // Every task is started before the first is waited for, so they overlap. The coroutines
      // refer to the captures held in make, which stays alive as a parameter while the loop below
      // waits for them.
      futures.push_back(boost::asio::co_spawn(io_, make(i), boost::asio::use_future));
    }
    int failed = 0;
    for (auto& f : futures) {
      if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        throw std::runtime_error("task did not finish in time");
      }
      // A Status converts to true on success, so only errors add to the count. An exception that
      // escaped a task is rethrown here instead of being counted.
      failed += f.get() ? 0 : 1;
    }
    return failed;
  }

  static Task<Status> SelectOne(Pool& pool) {
    auto ctx = Context::Background();
    std::int64_t one = 0;
    auto row = co_await pool.QueryRow(*ctx, Statement{"PgPoolSelectOne", "SELECT 1::int8"}, {});
    // A failed query surfaces through Scan, so this one status covers acquiring the connection,
    // running the statement and reading the value.
    co_return row.Scan(one);
  }
};

TEST_F(PgPoolTest, SessionsStartWithTheFixedSettings) {
  // A host name, resolved before connecting.
  std::string url = URL();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  auto pool = Open(url);
  for (auto [setting, expected] : {std::pair{"TimeZone", "UTC"}, std::pair{"DateStyle", "ISO, MDY"},
                                   std::pair{"client_encoding", "UTF8"}}) {
    auto value = Run([&]() -> Task<Result<std::string>> {
      auto ctx = Context::Background();
      auto row = co_await pool->QueryRow(*ctx, Statement{"", "SELECT current_setting($1)"},
                                         MakeParams(setting));
      std::string out;
      if (auto s = row.Scan(out); !s) {
        co_return std::unexpected(s.error());
      }
      co_return out;
    }());
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, expected) << setting;
  }
}

TEST_F(PgPoolTest, ManyFailingStatementsLeakNoConnection) {
  auto pool = Open(URL("&pool_max_conns=4"));
  // 20 tasks of 50 statements make 1000 server errors over at most four connections; a connection
  // lost per error would soon leave the pool with none to give.
  int failed = RunConcurrently(20, [&](int) -> Task<Status> {
    auto ctx = Context::Background();
    for (int i = 0; i < 50; ++i) {
      auto tag = co_await pool->Exec(*ctx, Statement{"PgPoolDivide", "SELECT 1 / $1::int8"},
                                     MakeParams(std::int64_t{0}));
      // The division error is the expected outcome here. A success or a different message fails
      // the task, so zero failed tasks means all 1000 statements gave exactly this error.
      if (tag || tag.error().message() != "ERROR: division by zero (SQLSTATE 22012)") {
        co_return Fail("unexpected outcome");
      }
    }
    co_return Status{};
  });
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(Run(SelectOne(*pool)));
  auto stats = pool->Stat();
  EXPECT_LE(stats.total, 4);
  // With no work left, each connection must be back on the idle side, and the server must see the
  // same number of sessions as the pool counts.
  EXPECT_EQ(stats.idle, stats.total);
  EXPECT_EQ(stats.waiting, 0);
  EXPECT_EQ(Backends(), stats.total);
}

TEST_F(PgPoolTest, OneRequestOverTheMaximumWaitsForAConnection) {
  auto pool = Open(URL("&pool_max_conns=25"));
  // The clock starts before any connection is opened, so connecting can only lengthen the measured
  // time and cannot break the lower bound of 2 x 0.4 s.
  auto start = steady_clock::now();
  int failed = RunConcurrently(26, [&](int) -> Task<Status> {
    auto ctx = Context::Background();
    co_return co_await Sleep(*pool, *ctx, "0.4");
  });
  auto elapsed = steady_clock::now() - start;
  EXPECT_EQ(failed, 0);
  EXPECT_GE(elapsed, milliseconds(800));  // the 26th ran after one of the first 25
  EXPECT_EQ(pool->Stat().total, 25);
  EXPECT_EQ(Backends(), 25);
}

TEST_F(PgPoolTest, CancelledWhileWaitingForAConnection) {
  auto pool = Open(URL("&pool_max_conns=1"));
  // The pool is passed as a coroutine parameter, not captured: parameters are copied into the
  // coroutine's frame, while the temporary lambda is gone once this statement ends.
  auto holder = boost::asio::co_spawn(
      io_,
      [](std::shared_ptr<Pool> pool) -> Task<Status> {
        auto ctx = Context::Background();
        co_return co_await Sleep(*pool, *ctx, "1");
      }(pool),
      boost::asio::use_future);
  // The holder must have the only connection before the second request starts; otherwise that
  // request could take it and would not wait at all.
  ASSERT_TRUE(Eventually([&] { return pool->Stat().total == 1 && pool->Stat().idle == 0; }));

  auto ctx = Context::Background();
  auto start = steady_clock::now();
  auto waited = Run([&]() -> Task<Status> {
    boost::asio::co_spawn(io_, CancelAfter(ctx, milliseconds(100)), boost::asio::detached);
    co_return co_await Sleep(*pool, *ctx, "0");
  }());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context canceled");
  // The holder sleeps for a full second, so returning within 800 ms shows that the cancel ended
  // the wait, not a connection becoming free.
  EXPECT_LT(steady_clock::now() - start, milliseconds(800));
  EXPECT_EQ(pool->Stat().waiting, 0);

  // The cancelled waiter must not disturb the holder, whose sleep still ends in success and whose
  // connection then serves the probe.
  ASSERT_EQ(holder.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(Run(SelectOne(*pool)));
}

TEST_F(PgPoolTest, CancelledWhileTheStatementRuns) {
  auto pool = Open(URL());
  auto ctx = Context::Background();
  auto start = steady_clock::now();
  auto slept = Run([&]() -> Task<Status> {
    boost::asio::co_spawn(io_, CancelAfter(ctx, milliseconds(200)), boost::asio::detached);
    co_return co_await Sleep(*pool, *ctx, "10");
  }());
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().message(), "context canceled");
  // Far below the ten seconds of the sleep, so the caller was released by the cancel at 200 ms and
  // not by the statement finishing.
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));

  // The statement stops on the server too, and its session is retired.
  EXPECT_TRUE(Eventually([&] { return Backends("AND query LIKE '%pg_sleep%'") == 0; }));
  EXPECT_EQ(pool->Stat().total, 0);
  EXPECT_TRUE(Run(SelectOne(*pool)));

  // A context cancelled before the call fails at once.
  auto done = Context::Background();
  done->Cancel();
  auto refused = Run(Sleep(*pool, *done, "0"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrCanceled));
}

// Abandoned requests by the hundred against a server that never answers a
// cancel: the cancels go through a fixed set of threads, those that find no
// room are dropped, and the pool serves on.
TEST_F(PgPoolTest, StormOfAbandonedRequestsKeepsTheThreadCountFlat) {
  std::string url = URL("&pool_max_conns=25");
  std::size_t at = url.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << url;
  std::size_t port = at + 10;
  std::size_t end = url.find_first_not_of("0123456789", port);
  // The proxy needs the server's real port, so it is built before that port is overwritten in the
  // URL with the proxy's own.
  CancelHoldingProxy proxy(static_cast<std::uint16_t>(std::stoi(url.substr(port, end - port))));
  url.replace(port, end - port, std::to_string(proxy.Port()));
  auto pool = Open(url);
  // Opens the connections before the baseline is taken, so that the thread count measured later
  // shows what the abandoned requests add.
  ASSERT_EQ(RunConcurrently(25,
                            [&](int) -> Task<Status> {
                              auto ctx = Context::Background();
                              co_return co_await Sleep(*pool, *ctx, "0.05");
                            }),
            0);

  auto threads = [] {
    // On Linux this directory has one entry for each thread of the process.
    auto entries = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator()));
  };
  int baseline = threads();
  int peak = baseline;
  constexpr int kRequests = 300;
  std::vector<std::future<Status>> futures;
  for (int i = 0; i < kRequests; ++i) {
    futures.push_back(boost::asio::co_spawn(
        io_,
        [](std::shared_ptr<Pool> pool, int i) -> Task<Status> {
          auto ctx = Context::Background();
          // Delays run from 20 to 119 ms, for example 70 ms for i = 250. All are far shorter than
          // the two-second sleep, so each request is cancelled either while waiting for a
          // connection or while its statement runs.
          boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                                CancelAfter(ctx, milliseconds(20 + i % 100)),
                                boost::asio::detached);
          co_return co_await Sleep(*pool, *ctx, "2");
        }(pool, i),
        boost::asio::use_future));
  }
  int cancelled = 0;
  auto start = steady_clock::now();
  for (auto& f : futures) {
    // Waiting in 2 ms slices lets the test's thread sample the thread count while the storm is
    // going on. The 60 second limit covers all the futures together, not each one.
    while (f.wait_for(milliseconds(2)) != std::future_status::ready) {
      peak = std::max(peak, threads());
      ASSERT_LT(steady_clock::now() - start, std::chrono::seconds(60));
    }
    Status status = f.get();
    cancelled += !status && status.error().Is(ErrCanceled) ? 1 : 0;
  }
  EXPECT_EQ(cancelled, kRequests);
  EXPECT_LE(peak, baseline + detail::kCancelThreads);
  // Only the canceller's threads ever reached the server's cancel port.
  EXPECT_GT(proxy.Held(), 0);
  EXPECT_LE(proxy.Held(), detail::kCancelThreads);

  // Thirty requests exceed the maximum of 25, so this also covers reuse or waiting after the
  // storm.
  EXPECT_EQ(RunConcurrently(30, [&](int) { return SelectOne(*pool); }), 0);
  EXPECT_LE(pool->Stat().total, 25);
  EXPECT_EQ(pool->Stat().waiting, 0);
  // A sleep whose cancel never reached the server runs its two seconds out, which the eight second
  // limit leaves room for.
  EXPECT_TRUE(
      Eventually([&] { return Backends("AND query LIKE '%pg_sleep%'") == 0; }, milliseconds(8000)));
}

TEST_F(PgPoolTest, HealsAfterTheServerTerminatesItsSessions) {
  auto pool = Open(URL("&pool_max_conns=6"));
  // Six overlapping sleeps make the pool open all six connections; run one after another, they
  // could share a single one.
  EXPECT_EQ(RunConcurrently(6,
                            [&](int) -> Task<Status> {
                              auto ctx = Context::Background();
                              co_return co_await Sleep(*pool, *ctx, "0.1");
                            }),
            0);
  ASSERT_EQ(Backends(), 6);

  auto terminated = Run([&]() -> Task<Result<Rows>> {
    auto admin = ParseConfig(testing::TestDatabaseURL());
    // The terminating statement runs on a separate pool, so it does not depend on one of the
    // sessions it ends.
    auto other = co_await Pool::Create(std::move(*admin));
    auto ctx = Context::Background();
    auto rows =
        co_await (*other)->Query(*ctx,
                                 Statement{"",
                                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                           "WHERE application_name = $1"},
                                 MakeParams(AppName()));
    (*other)->Close();
    co_return rows;
  }());
  ASSERT_TRUE(terminated) << terminated.error().message();
  ASSERT_TRUE(Eventually([&] { return Backends() == 0; }));

  // Requests right after may fail: a session whose end has not reached its
  // socket yet looks alive when it is taken. Each of the six stale
  // connections fails at most one request and is then retired, so the pool
  // heals without a restart.
  int failures = 0;
  for (int i = 0; i < 10; ++i) {
    // One request at a time: ten attempts against at most six stale connections leave at least
    // four that must succeed.
    failures += Run(SelectOne(*pool)) ? 0 : 1;
  }
  EXPECT_LE(failures, 6);
  EXPECT_EQ(RunConcurrently(12, [&](int) { return SelectOne(*pool); }), 0);
  EXPECT_LE(pool->Stat().total, 6);
  EXPECT_EQ(Backends(), pool->Stat().total);
}

// With no window to run the statement again in (pg_retry_test.cpp has the
// window's own tests).
TEST_F(PgPoolTest, UnreachableServerFailsPromptlyWithLibpqsMessage) {
  auto pool = Open("postgres://postgres@127.0.0.1:1/pg_test?connect_timeout=5",
                   StatementMode::Prepared, milliseconds(0));
  auto start = steady_clock::now();
  auto failed = Run(SelectOne(*pool));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind(
                "connection to server at \"127.0.0.1\", port 1 failed: Connection refused", 0),
            0u)
      << failed.error().message();
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));
  EXPECT_EQ(pool->Stat().total, 0);
}

TEST_F(PgPoolTest, SessionLeftInATransactionIsNotReused) {
  auto pool = Open(URL());
  auto begun = Run([&]() -> Task<Result<CommandTag>> {
    auto ctx = Context::Background();
    co_return co_await pool->Exec(*ctx, Statement{"", "BEGIN"}, {});
  }());
  ASSERT_TRUE(begun);
  // Checked without waiting: the connection has left the pool's count by the time Exec returns,
  // though BEGIN itself succeeded. The server may take a moment longer to end the session.
  EXPECT_EQ(pool->Stat().total, 0);
  EXPECT_TRUE(Eventually([&] { return Backends() == 0; }));
}

TEST_F(PgPoolTest, KeepsTheMinimumOpenAndRetiresIdleConnections) {
  auto pool = Open(URL("&pool_min_conns=3"));
  EXPECT_TRUE(Eventually([&] { return pool->Stat().idle == 3 && Backends() == 3; }));

  // This pool sets no minimum, so it may shrink to nothing once its connection has been idle for
  // 100 ms. The Backends() count below covers both pools, and the three left are those the first
  // one keeps.
  auto brief = Open(URL("&pool_max_conn_idle_time=100ms&pool_health_check_period=50ms"));
  EXPECT_TRUE(Run(SelectOne(*brief)));
  EXPECT_TRUE(Eventually([&] { return brief->Stat().total == 0; }));
  EXPECT_TRUE(Eventually([&] { return Backends() == 3; }));
}

TEST_F(PgPoolTest, ClosedPoolRefusesWork) {
  auto pool = Open(URL());
  EXPECT_TRUE(Run(SelectOne(*pool)));
  // Close is called from a thread outside the fixture's, and then a second time on the closed
  // pool, which must have no further effect.
  std::thread([&] { pool->Close(); }).join();
  pool->Close();
  auto refused = Run(SelectOne(*pool));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "closed pool");
  EXPECT_EQ(pool->Stat().total, 0);
  EXPECT_TRUE(Eventually([&] { return Backends() == 0; }));
}

}  // namespace
}  // namespace kestrova::pg
