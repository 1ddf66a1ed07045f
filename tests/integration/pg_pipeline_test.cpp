// The pool with pipelined connections: several requests' statements in flight
// on one connection, each with its own result and its own error, and requests
// that go away or connections that break affecting no one else.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <string>
#include <thread>

#include "internal/platform/pg/errors.hpp"
#include "tests/integration/pg_fixture.hpp"

namespace kestrova::pg {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class PgPipelineTest : public PgFixture {
 protected:
  // n + 1 from the server, or the statement's error.
  static Task<Result<std::int64_t>> Increment(Pool& pool, Context& ctx, std::int64_t n) {
    auto row =
        co_await pool.QueryRow(ctx, Statement{"PgPipeInc", "SELECT $1::int8 + 1"}, MakeParams(n));
    std::int64_t out = -1;
    if (auto s = row.Scan(out); !s) {
      co_return std::unexpected(s.error());
    }
    co_return out;
  }

  template <class T>
  std::future<T> Spawn(Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  template <class T>
  static T Get(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (f.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("statement did not finish in time");
    }
    return f.get();
  }

  // n + 1 from the server, run from the test's thread.
  Result<std::int64_t> IncrementNow(const std::shared_ptr<Pool>& pool, std::int64_t n) {
    return Run([](std::shared_ptr<Pool> pool, std::int64_t n) -> Task<Result<std::int64_t>> {
      auto ctx = Context::Background();
      co_return co_await Increment(*pool, *ctx, n);
    }(pool, n));
  }

  // count concurrent requests, each with a number of its own: every one
  // gets its own answer.
  void ExpectConcurrentIncrements(const std::shared_ptr<Pool>& pool, std::int64_t count) {
    std::vector<std::future<Result<std::int64_t>>> results;
    for (std::int64_t i = 0; i < count; ++i) {
      results.push_back(
          Spawn([](std::shared_ptr<Pool> pool, std::int64_t i) -> Task<Result<std::int64_t>> {
            auto ctx = Context::Background();
            co_return co_await Increment(*pool, *ctx, i * 7);
          }(pool, i)));
    }
    for (std::int64_t i = 0; i < count; ++i) {
      auto got = Get(results[i]);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, i * 7 + 1);
    }
  }

  // pg_sleep for the given seconds, spawned.
  std::future<Status> SleepOn(const std::shared_ptr<Pool>& pool, std::string seconds) {
    return Spawn([](std::shared_ptr<Pool> pool, std::string seconds) -> Task<Status> {
      auto ctx = Context::Background();
      co_return co_await Sleep(*pool, *ctx, seconds);
    }(pool, std::move(seconds)));
  }

  // Ends, from another session, every session of the pools under test.
  Result<Rows> TerminateSessions() {
    auto admin = Open(testing::TestDatabaseURL());
    return Run([&]() -> Task<Result<Rows>> {
      auto ctx = Context::Background();
      co_return co_await admin->Query(*ctx,
                                      Statement{"",
                                                "SELECT pg_terminate_backend(pid) FROM "
                                                "pg_stat_activity WHERE application_name = $1"},
                                      MakeParams(AppName()));
    }());
  }

  // Waits until the pool's one connection carries the given statements.
  bool InFlight(Pool& pool, std::string_view like) {
    return Eventually([&] {
      return pool.Stat().pipelines == 1 &&
             Backends("AND query LIKE '" + std::string(like) + "' AND state = 'active'") == 1;
    });
  }
};

// Two hundred statements from concurrent requests on two connections: each
// request gets its own answer.
TEST_F(PgPipelineTest, ResultsReachTheirOwnRequests) {
  auto pool = Open(URL("&pool_max_conns=2&pool_pipeline_depth=16"));
  ExpectConcurrentIncrements(pool, 200);
  EXPECT_LE(pool->Stat().total, 2);
  EXPECT_TRUE(Eventually([&] { return pool->Stat().pipelines == 0; }));
  EXPECT_EQ(pool->Stat().idle, pool->Stat().total);
}

// Results kept after their statements, parameters, requests, pipeline and
// connection are gone (their memory goes with the last of them) read in full.
TEST_F(PgPipelineTest, ResultsOutliveTheirConnections) {
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=8"));
  std::vector<std::future<Result<Rows>>> queries;
  for (std::int64_t i = 0; i < 8; ++i) {
    queries.push_back(Spawn([](std::shared_ptr<Pool> pool, std::int64_t i) -> Task<Result<Rows>> {
      auto ctx = Context::Background();
      co_return co_await pool->Query(
          *ctx, Statement{"PgPipeSeries", "SELECT generate_series(1, $1::int8)"}, MakeParams(i));
    }(pool, i)));
  }
  std::vector<Rows> kept;
  for (auto& query : queries) {
    auto rows = Get(query);
    ASSERT_TRUE(rows) << rows.error().message();
    kept.push_back(std::move(*rows));
  }
  pool->Close();
  EXPECT_TRUE(Eventually([&] { return pool->Stat().total == 0 && pool->Stat().pipelines == 0; }));
  for (std::int64_t i = 0; i < 8; ++i) {
    std::int64_t count = 0, last = 0;
    while (kept[i].Next()) {
      ASSERT_TRUE(kept[i].Scan(last));
      ++count;
    }
    EXPECT_EQ(count, i);
    EXPECT_EQ(last, i);
  }
}

// Statements far larger than the socket's buffers, queued behind a long one
// on the same connection while the server reads nothing: each is sent in
// full once the server reads again, and answered.
TEST_F(PgPipelineTest, LargeStatementsAreSentAsTheServerReads) {
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=9"));
  auto holder = SleepOn(pool, "0.3");
  ASSERT_TRUE(InFlight(*pool, "%pg_sleep%"));
  std::vector<std::future<Result<std::int64_t>>> results;
  for (std::int64_t i = 0; i < 8; ++i) {
    results.push_back(
        Spawn([](std::shared_ptr<Pool> pool, std::int64_t i) -> Task<Result<std::int64_t>> {
          auto ctx = Context::Background();
          std::string text(std::size_t(1 << 20) + std::size_t(i), 'x');
          auto row = co_await pool->QueryRow(
              *ctx, Statement{"PgPipeLength", "SELECT length($1::text)::int8"}, MakeParams(text));
          std::int64_t out = -1;
          if (auto s = row.Scan(out); !s) {
            co_return std::unexpected(s.error());
          }
          co_return out;
        }(pool, i)));
  }
  for (std::int64_t i = 0; i < 8; ++i) {
    auto got = Get(results[i]);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (1 << 20) + i);
  }
  EXPECT_TRUE(Get(holder));
  EXPECT_EQ(pool->Stat().total, 1);
}

// Statements behind a long one on the same connection: they are all in
// flight at once, failing ones fail alone, and a statement whose first-use
// prepare fails fails again the next time with the same error.
TEST_F(PgPipelineTest, ErrorsStayWithTheirOwnStatement) {
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=32"));
  auto holder = SleepOn(pool, "0.3");
  ASSERT_TRUE(InFlight(*pool, "%pg_sleep%"));

  const Statement divide{"PgPipeDivide", "SELECT 100 / $1::int8"};
  const Statement broken{"PgPipeBroken", "SELEC 1"};
  std::vector<std::future<Result<std::int64_t>>> results;
  for (std::int64_t i = 0; i < 24; ++i) {
    results.push_back(Spawn([](std::shared_ptr<Pool> pool, const Statement* s,
                               std::int64_t i) -> Task<Result<std::int64_t>> {
      auto ctx = Context::Background();
      auto row = co_await pool->QueryRow(*ctx, *s, MakeParams(i % 3 == 0 ? 0 : i));
      std::int64_t out = -1;
      if (auto status = row.Scan(out); !status) {
        co_return std::unexpected(status.error());
      }
      co_return out;
    }(pool, i % 4 == 1 ? &broken : &divide, i)));
  }
  EXPECT_TRUE(Get(holder));
  for (std::int64_t i = 0; i < 24; ++i) {
    auto got = Get(results[i]);
    if (i % 4 == 1) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");
    } else if (i % 3 == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "ERROR: division by zero (SQLSTATE 22012)");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, 100 / i);
    }
  }
  EXPECT_EQ(pool->Stat().total, 1);
  EXPECT_EQ(Backends(), 1);
}

// A request whose statement's first prepare fails goes away before the
// failure is read, and the text naming the statement goes with it: the
// pipeline still matches the failure to the name (the statement sent behind
// it answers the prepare's error), and the next use prepares it afresh.
TEST_F(PgPipelineTest, AFailedPrepareIsReadAfterItsRequestsNameIsGone) {
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=8"));
  auto holder = SleepOn(pool, "0.4");
  ASSERT_TRUE(InFlight(*pool, "%pg_sleep%"));

  // Each request's own copy of the name, longer than a string keeps inline.
  auto run = [&](std::string text, std::chrono::milliseconds cancelAfter) {
    return Spawn([](std::shared_ptr<Pool> pool, std::string text,
                    std::chrono::milliseconds cancelAfter) -> Task<Result<std::int64_t>> {
      auto ctx = Context::Background();
      if (cancelAfter.count() > 0) {
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              CancelAfter(ctx, cancelAfter), boost::asio::detached);
      }
      const std::string name = "PgPipeNameOfAStatementPreparedBadly";
      auto row = co_await pool->QueryRow(*ctx, Statement{name, text}, Params{});
      std::int64_t out = -1;
      if (auto status = row.Scan(out); !status) {
        co_return std::unexpected(status.error());
      }
      co_return out;
    }(pool, std::move(text), cancelAfter));
  };
  auto gone = run("SELEC 1", milliseconds(100));
  auto behind = run("SELEC 1", milliseconds(0));
  auto got = Get(gone);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
  EXPECT_TRUE(Get(holder));
  got = Get(behind);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)");

  auto again = run("SELECT 7::int8", milliseconds(0));
  got = Get(again);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(pool->Stat().total, 1);
}

// The session ends under a long statement with others sent behind it: every
// one of them fails with the connection's error, and the pool heals.
TEST_F(PgPipelineTest, BrokenConnectionFailsEveryStatementInFlight) {
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=8"));
  std::vector<std::future<Status>> inflight;
  inflight.push_back(Spawn([](std::shared_ptr<Pool> pool) -> Task<Status> {
    auto ctx = Context::Background();
    co_return co_await Sleep(*pool, *ctx, "5");
  }(pool)));
  ASSERT_TRUE(InFlight(*pool, "%pg_sleep%"));
  for (std::int64_t i = 0; i < 5; ++i) {
    inflight.push_back(Spawn([](std::shared_ptr<Pool> pool, std::int64_t i) -> Task<Status> {
      auto ctx = Context::Background();
      auto got = co_await Increment(*pool, *ctx, i);
      if (!got) {
        co_return std::unexpected(got.error());
      }
      co_return Status{};
    }(pool, i)));
  }
  std::this_thread::sleep_for(milliseconds(200));  // the five are sent meanwhile
  const Result<Rows> terminated = TerminateSessions();
  ASSERT_TRUE(terminated) << terminated.error().message();

  std::string first;
  for (auto& f : inflight) {
    Status status = Get(f);
    ASSERT_FALSE(status);
    EXPECT_FALSE(status.error().Is(ErrCanceled));
    if (first.empty()) {
      first = status.error().message();
    }
    EXPECT_EQ(status.error().message(), first);
  }
  auto healed = IncrementNow(pool, 41);
  ASSERT_TRUE(healed) << healed.error().message();
  EXPECT_EQ(*healed, 42);
  EXPECT_EQ(pool->Stat().total, 1);
}

// A request that goes away takes only its own statement with it: one sent
// behind a long statement, and one still waiting for room on the pipeline.
TEST_F(PgPipelineTest, CancelledStatementsLeaveTheOthersAlone) {
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=3"));
  auto holder = SleepOn(pool, "0.6");
  ASSERT_TRUE(InFlight(*pool, "%pg_sleep%"));

  auto cancelled = [&](std::int64_t n) {
    return Spawn([](std::shared_ptr<Pool> pool, std::int64_t n) -> Task<Result<std::int64_t>> {
      auto ctx = Context::Background();
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            CancelAfter(ctx, milliseconds(150)), boost::asio::detached);
      co_return co_await Increment(*pool, *ctx, n);
    }(pool, n));
  };
  auto plain = [&](std::int64_t n) {
    return Spawn([](std::shared_ptr<Pool> pool, std::int64_t n) -> Task<Result<std::int64_t>> {
      auto ctx = Context::Background();
      co_return co_await Increment(*pool, *ctx, n);
    }(pool, n));
  };
  auto start = steady_clock::now();
  auto sent = cancelled(1);     // second on the connection
  auto before = plain(10);      // third: the depth is reached
  auto waiting = cancelled(2);  // waits for room
  auto after = plain(20);       // waits for room
  for (auto* f : {&sent, &waiting}) {
    auto got = Get(*f);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrCanceled));
  }
  EXPECT_LT(steady_clock::now() - start, milliseconds(450));
  EXPECT_TRUE(Get(holder));
  auto b = Get(before);
  auto a = Get(after);
  ASSERT_TRUE(b && a);
  EXPECT_EQ(*b, 11);
  EXPECT_EQ(*a, 21);
  EXPECT_EQ(pool->Stat().total, 1);
  EXPECT_EQ(pool->Stat().waiting, 0);
  EXPECT_EQ(Backends(), 1);
}

// A request of another I/O context goes away while its statement is in
// flight behind a long one, and that context stops and is destroyed before
// the result comes: reading and dropping the result touches nothing of it.
TEST_F(PgPipelineTest, AStatementOutlivesItsRequestsContext) {
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=8"));
  auto holder = SleepOn(pool, "0.4");
  ASSERT_TRUE(InFlight(*pool, "%pg_sleep%"));

  auto other = std::make_unique<boost::asio::io_context>();
  auto work = boost::asio::make_work_guard(*other);
  std::thread runner([&] { other->run(); });
  auto gone = boost::asio::co_spawn(
      *other,
      [](std::shared_ptr<Pool> pool) -> Task<Result<std::int64_t>> {
        auto ctx = Context::Background();
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              CancelAfter(ctx, milliseconds(50)), boost::asio::detached);
        co_return co_await Increment(*pool, *ctx, 1);
      }(pool),
      boost::asio::use_future);
  auto got = Get(gone);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled));
  work.reset();
  runner.join();
  other.reset();

  EXPECT_TRUE(Get(holder));
  auto after = IncrementNow(pool, 41);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, 42);
}

// Runs what is ready on io, on this thread, until cond holds or the time is up.
template <class Cond>
bool PollUntil(boost::asio::io_context& io, Cond cond, milliseconds limit = milliseconds(10000)) {
  const auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    io.restart();
    io.poll();
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return cond();
}

// The session setting the statements below set and read.
Task<Result<std::string>> RunText(std::shared_ptr<Pool> pool, Statement stmt, Params params) {
  auto ctx = Context::Background();
  auto row = co_await pool->QueryRow(*ctx, stmt, std::move(params));
  std::string out;
  if (auto s = row.Scan(out); !s) {
    co_return std::unexpected(s.error());
  }
  co_return out;
}

// A request on another thread queues its statement on this thread's
// pipeline, and its thread stops (its context destroyed, the request never
// resumed) before the statement is sent, or after: the statement was the
// request's, so one still queued is dropped unsent, and one already sent
// was sent whole and its result is read and dropped. The pipeline serves on.
TEST_F(PgPipelineTest, AStatementWhoseRequestsThreadStopsIsDroppedOrFinishedWhole) {
  const Statement remember{
      "PgPipeRemember", "SELECT set_config('kestrova.remembered', $1, false) FROM pg_sleep(0.3)"};
  const Statement recall{"PgPipeRecall",
                         "SELECT coalesce(current_setting('kestrova.remembered', true), '')"};
  const std::string text(3000, 'x');
  for (const bool sentFirst : {false, true}) {
    SCOPED_TRACE(sentFirst ? "sent before the thread stops" : "queued when the thread stops");
    boost::asio::io_context home;  // the pipeline's, run by hand on this thread
    auto config = ParseConfig(URL("&pool_max_conns=1&pool_min_conns=0&pool_pipeline_depth=8"));
    ASSERT_TRUE(config);
    auto created =
        boost::asio::co_spawn(home, Pool::Create(std::move(*config)), boost::asio::use_future);
    auto ready = [](auto& future) {
      return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(PollUntil(home, [&] { return ready(created); }));
    auto made = created.get();
    ASSERT_TRUE(made) << made.error().message();
    std::shared_ptr<Pool> pool = *made;
    auto warm =
        boost::asio::co_spawn(home, RunText(pool, recall, Params{}), boost::asio::use_future);
    ASSERT_TRUE(PollUntil(home, [&] { return ready(warm); }));
    ASSERT_TRUE(warm.get());
    ASSERT_EQ(pool->Stat().pipelines, 1);

    // The one connection is this thread's pipeline: the other thread's
    // statement joins it.
    auto other = std::make_unique<boost::asio::io_context>();
    auto orphan = boost::asio::co_spawn(*other, RunText(pool, remember, MakeParams(text)),
                                        boost::asio::use_future);
    ASSERT_TRUE(PollUntil(*other, [&] { return pool->Stat().idle == 0; }));
    if (sentFirst) {
      ASSERT_TRUE(PollUntil(home, [&] {
        return Backends("AND query LIKE '%kestrova.remembered%' AND state = 'active'") == 1;
      }));
    }
    other.reset();

    auto recalled =
        boost::asio::co_spawn(home, RunText(pool, recall, Params{}), boost::asio::use_future);
    ASSERT_TRUE(PollUntil(home, [&] { return ready(recalled); }));
    auto got = recalled.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, sentFirst ? text : "");

    pool->Close();
    EXPECT_TRUE(PollUntil(home, [&] { return pool->Stat().total == 0; }));
  }
}

// Quick statements do not queue behind slow ones: with two connections, the
// first slow statement takes one for itself, the second queues behind it
// (slow ones may hold half the connections), and the quick ones have the other.
TEST_F(PgPipelineTest, QuickStatementsAvoidTheSlowOnesConnections) {
  auto pool = Open(URL("&pool_max_conns=2&pool_pipeline_depth=8"));
  auto slow = [&] {
    return Spawn([](std::shared_ptr<Pool> pool) -> Task<Status> {
      auto ctx = Context::Background();
      co_return co_await Sleep(*pool, *ctx, "0.4", true);
    }(pool));
  };
  auto start = steady_clock::now();
  auto first = slow();
  ASSERT_TRUE(InFlight(*pool, "%pg_sleep%"));
  auto second = slow();
  ExpectConcurrentIncrements(pool, 20);
  EXPECT_LT(steady_clock::now() - start, milliseconds(350));
  EXPECT_TRUE(Get(first));
  EXPECT_TRUE(Get(second));
  EXPECT_GE(steady_clock::now() - start, milliseconds(800));  // one after the other
  EXPECT_EQ(pool->Stat().total, 2);
}

// A pipeline stays on its connection between statements, in the same server
// session, and gives the connection back once it goes unused; when the
// session ends while it waits, the next statement runs on a new one.
TEST_F(PgPipelineTest, AnEmptyPipelineKeepsItsSessionUntilUnused) {
  auto pool = Open(URL("&pool_max_conns=2&pool_pipeline_depth=8"));
  auto backendPid = [&] {
    return Run([&]() -> Task<std::int64_t> {
      auto ctx = Context::Background();
      std::int64_t pid = -1;
      auto row = co_await pool->QueryRow(
          *ctx, Statement{"PgPipePid", "SELECT pg_backend_pid()::int8"}, Params{});
      if (auto s = row.Scan(pid); !s) {
        throw std::runtime_error(s.error().message());
      }
      co_return pid;
    }());
  };
  std::int64_t first = backendPid();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(backendPid(), first);
    ASSERT_EQ(pool->Stat().pipelines, 1);
    ASSERT_EQ(pool->Stat().idle, 1);  // carrying nothing
    ASSERT_EQ(pool->Stat().total, 1);
  }
  // The retired pipeline's connection reaches the idle list a moment after
  // the pipeline has left the pool's list.
  EXPECT_TRUE(Eventually([&] {
    auto stat = pool->Stat();
    return stat.pipelines == 0 && stat.idle == 1;
  }));
  EXPECT_EQ(pool->Stat().idle, 1);
  EXPECT_EQ(backendPid(), first);  // the idle connection is used again

  ASSERT_EQ(pool->Stat().pipelines, 1);
  auto admin = Open(testing::TestDatabaseURL());
  auto terminated = Run([&]() -> Task<Result<Rows>> {
    auto ctx = Context::Background();
    co_return co_await admin->Query(*ctx, Statement{"", "SELECT pg_terminate_backend($1::int)"},
                                    MakeParams(first));
  }());
  ASSERT_TRUE(terminated) << terminated.error().message();
  // The next statement finds a sound connection, whether the pipeline saw
  // the session end or had already given its connection back.
  ASSERT_TRUE(Eventually([&] { return Backends() == 0; }));
  std::int64_t next = backendPid();
  EXPECT_NE(next, first);
  pool->Close();
  EXPECT_TRUE(Eventually([&] { return Backends() == 0; }));
}

// Statements of one thread join that thread's pipeline, which has room, rather
// than each opening a connection of its own.
TEST_F(PgPipelineTest, ConcurrentStatementsGatherOnOnePipeline) {
  auto pool = Open(URL("&pool_max_conns=4&pool_pipeline_depth=16"));
  auto warm = IncrementNow(pool, 0);
  ASSERT_TRUE(warm) << warm.error().message();
  ExpectConcurrentIncrements(pool, 16);
  EXPECT_EQ(pool->Stat().total, 1);
}

// A request that needs a connection for itself gets one even while pipelined
// statements keep the only connection busy: the pipeline retires for it.
TEST_F(PgPipelineTest, AConnectionForOneRequestIsFreedFromAPipeline) {
  using namespace std::string_literals;
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=4"));
  std::atomic<bool> stop{false};
  auto stream = Spawn([](std::shared_ptr<Pool> pool, std::atomic<bool>* stop) -> Task<int> {
    // One statement after another for up to ten seconds; each must succeed.
    auto ctx = Context::Background();
    auto end = steady_clock::now() + std::chrono::seconds(10);
    int done = 0;
    for (int i = 0; i < 1000000 && !stop->load() && steady_clock::now() < end; ++i) {
      auto got = co_await Increment(*pool, *ctx, i);
      if (!got || *got != i + 1) {
        co_return -1;
      }
      ++done;
    }
    co_return done;
  }(pool, &stop));
  ASSERT_TRUE(Eventually([&] { return pool->Stat().pipelines == 1; }));
  auto start = steady_clock::now();
  // A text holding a NUL runs on a connection of its own.
  auto refused = Run([&]() -> Task<Result<CommandTag>> {
    auto ctx = Context::Background();
    co_return co_await pool->Exec(*ctx, Statement{"PgPipeNul", "SELECT $1::text"},
                                  MakeParams("cut\0here"s));
  }());
  auto waited = steady_clock::now() - start;
  stop = true;
  ASSERT_FALSE(refused);
  EXPECT_EQ(SqlState(refused.error()), "22021");
  EXPECT_LT(waited, milliseconds(2000));
  EXPECT_GT(Get(stream), 0);
  EXPECT_EQ(pool->Stat().total, 1);
}

// With a depth of one no connection is ever shared.
TEST_F(PgPipelineTest, DepthOneRunsOneStatementPerConnection) {
  auto pool = Open(URL("&pool_max_conns=3&pool_pipeline_depth=1"));
  std::vector<std::future<Status>> sleeps;
  for (int i = 0; i < 6; ++i) {
    sleeps.push_back(Spawn([](std::shared_ptr<Pool> pool) -> Task<Status> {
      auto ctx = Context::Background();
      co_return co_await Sleep(*pool, *ctx, "0.2");
    }(pool)));
  }
  EXPECT_TRUE(Eventually([&] { return pool->Stat().waiting == 3; }));
  EXPECT_EQ(pool->Stat().pipelines, 0);
  for (auto& f : sleeps) {
    EXPECT_TRUE(Get(f));
  }
  EXPECT_EQ(pool->Stat().total, 3);
}

}  // namespace
}  // namespace kestrova::pg

namespace kestrova::pg {
namespace {

// The requests waiting for room on a pipeline whose connection breaks look
// again at once: they join the pipeline the first of them sets up, instead
// of waiting one by one for its statements to be answered.
TEST_F(PgPipelineTest, RequestsWaitingForRoomOnAFailedPipelineJoinTheNextOne) {
  auto pool = Open(URL("&pool_max_conns=1&pool_pipeline_depth=4"));
  std::vector<std::future<Status>> holders;
  holders.push_back(SleepOn(pool, "5"));
  ASSERT_TRUE(InFlight(*pool, "%pg_sleep%"));
  for (int i = 0; i < 3; ++i) {
    holders.push_back(SleepOn(pool, "5"));
  }
  ASSERT_TRUE(Eventually([&] { return pool->Stat().waiting == 0; }));
  std::this_thread::sleep_for(milliseconds(200));  // the three are sent meanwhile
  // The first waiter's statement holds the next pipeline for 2 s; the two
  // behind it need only room on it.
  auto first = SleepOn(pool, "2");
  ASSERT_TRUE(Eventually([&] { return pool->Stat().waiting == 1; }));
  std::vector<std::future<Result<std::int64_t>>> behind;
  for (std::int64_t i = 0; i < 2; ++i) {
    behind.push_back(
        Spawn([](std::shared_ptr<Pool> pool, std::int64_t i) -> Task<Result<std::int64_t>> {
          auto ctx = Context::Background();
          co_return co_await Increment(*pool, *ctx, i);
        }(pool, i)));
  }
  ASSERT_TRUE(Eventually([&] { return pool->Stat().waiting == 3; }));

  const Result<Rows> terminated = TerminateSessions();
  ASSERT_TRUE(terminated) << terminated.error().message();
  for (auto& holder : holders) {
    EXPECT_FALSE(Get(holder));
  }
  // Well before the first waiter's statement is answered, nobody waits.
  const auto failed = steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return pool->Stat().waiting == 0; }, milliseconds(1000)));
  EXPECT_LT(steady_clock::now() - failed, milliseconds(1500));
  const Status slept = Get(first);
  EXPECT_TRUE(slept) << slept.error().message();
  for (std::int64_t i = 0; i < 2; ++i) {
    auto got = Get(behind[i]);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, i + 1);
  }
}

}  // namespace
}  // namespace kestrova::pg

namespace kestrova::pg {
namespace {

// A loopback relay in front of the test database that accepts a session at
// once but passes it on only once opened: a connection being made for as
// long as the test needs.
class GatedRelay {
 public:
  explicit GatedRelay(std::uint16_t upstreamPort)
      : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, upstreamPort] {
      boost::system::error_code ec;
      acceptor_.accept(client_, ec);
      if (ec) {
        return;
      }
      accepted_ = true;
      opened_.get_future().wait();
      upstream_.connect({boost::asio::ip::make_address("127.0.0.1"), upstreamPort}, ec);
      if (ec) {
        return;
      }
      std::thread back([this] { Copy(upstream_, client_); });
      Copy(client_, upstream_);
      back.join();
    });
  }
  ~GatedRelay() {
    Open();
    ::shutdown(client_.native_handle(), SHUT_RDWR);
    ::shutdown(upstream_.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  bool Accepted() const { return accepted_; }
  void Open() {
    if (!open_.exchange(true)) {
      opened_.set_value();
    }
  }

 private:
  static void Copy(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to) {
    std::array<char, 8192> buffer;
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = from.read_some(boost::asio::buffer(buffer), ec);
      if (ec || boost::asio::write(to, boost::asio::buffer(buffer.data(), n), ec) != n) {
        ::shutdown(to.native_handle(), SHUT_WR);
        return;
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket client_{io_};
  boost::asio::ip::tcp::socket upstream_{io_};
  std::promise<void> opened_;
  std::atomic<bool> open_{false};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// A statement whose connection is still being made when the pool closes
// makes no pipeline on the closed pool: it fails with "closed pool", and the
// connection is closed.
TEST_F(PgPipelineTest, APipelineMadeAfterCloseIsRefused) {
  auto upstream = ParseConfig(testing::TestDatabaseURL());
  ASSERT_TRUE(upstream) << upstream.error().message();
  GatedRelay relay(static_cast<std::uint16_t>(std::stoi(std::string(upstream->Param("port")))));
  auto config = ParseConfig(URL("&pool_max_conns=2&pool_pipeline_depth=8"));
  ASSERT_TRUE(config) << config.error().message();
  for (auto& [key, value] : config->connParams) {
    if (key == "port") {
      value = std::to_string(relay.Port());
    }
  }
  auto pool = Run(Pool::Create(std::move(*config)));
  ASSERT_TRUE(pool) << pool.error().message();
  auto running = Spawn([](std::shared_ptr<Pool> pool) -> Task<Result<std::int64_t>> {
    auto ctx = Context::Background();
    co_return co_await Increment(*pool, *ctx, 41);
  }(*pool));
  ASSERT_TRUE(Eventually([&] { return relay.Accepted(); }));
  (*pool)->Close();
  relay.Open();

  auto result = Get(running);
  ASSERT_FALSE(result) << *result;
  EXPECT_TRUE(result.error().Is(ErrPoolClosed)) << result.error().message();
  EXPECT_TRUE(Eventually([&] { return (*pool)->Stat().total == 0; }));
  EXPECT_EQ((*pool)->Stat().pipelines, 0);
}

}  // namespace
}  // namespace kestrova::pg
