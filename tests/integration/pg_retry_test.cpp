// Statements run again across a broken session or an absent server, against
// the real database: a sequence of the test's own counts how often the
// server ran the statement.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/pool.hpp"
#include "tests/integration/pg_answer_dropping_proxy.hpp"
#include "tests/integration/pg_cancel_holding_proxy.hpp"
#include "tests/integration/pg_fixture.hpp"
#include "tests/support/http_client.hpp"

namespace kestrova::pg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PgRetry : public PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    admin_ = Open(testing::TestDatabaseURL());
    sequence_ = "retry_runs_" + std::to_string(std::random_device{}());
    Admin("CREATE SEQUENCE " + sequence_);
  }
  void TearDown() override {
    Admin("DROP SEQUENCE IF EXISTS " + sequence_);
    PgFixture::TearDown();
  }

  // Runs sql on the test database outside the pools under test.
  void Admin(const std::string& sql) {
    auto done = Run([&]() -> Task<Result<CommandTag>> {
      auto ctx = Context::Background();
      co_return co_await admin_->Exec(*ctx, Statement{"", sql}, Params{});
    }());
    if (!done) {
      throw std::runtime_error(done.error().message());
    }
  }

  // How often the server ran the counted statement.
  std::int64_t Runs() {
    return Run([&]() -> Task<std::int64_t> {
      auto ctx = Context::Background();
      std::int64_t last = 0;
      bool called = false;
      auto row = co_await admin_->QueryRow(
          *ctx, Statement{"", "SELECT last_value, is_called FROM " + sequence_}, Params{});
      if (auto s = row.Scan(last, called); !s) {
        throw std::runtime_error(s.error().message());
      }
      co_return called ? last : 0;
    }());
  }

  // Terminates, once, the session of this test that runs the counted
  // statement; false when none was seen within 5 s.
  Task<bool> TerminateCountedRun() {
    auto ctx = Context::Background();
    const Statement terminate{
        "",
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE application_name = $1 AND state = 'active' AND query LIKE '%nextval%'"};
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 250; ++i) {
      std::int64_t ended = 0;
      auto row = co_await admin_->QueryRow(*ctx, terminate, MakeParams(AppName()));
      auto s = row.Scan(ended);
      if (!s) {
        ADD_FAILURE() << s.error().message();
        co_return false;
      }
      if (ended > 0) {
        co_return true;
      }
      pause.expires_after(20ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return false;
  }

  // The test database's port, which a relay in front of it connects to.
  static std::uint16_t UpstreamPort() {
    auto upstream = ParseConfig(testing::TestDatabaseURL());
    if (!upstream) {
      throw std::runtime_error(upstream.error().message());
    }
    return static_cast<std::uint16_t>(std::stoi(std::string(upstream->Param("port"))));
  }

  // The configuration of a pool of this test that connects to port.
  static PoolConfig ConfigOnPort(std::uint16_t port) {
    auto config = ParseConfig(URL());
    if (!config) {
      throw std::runtime_error(config.error().message());
    }
    for (auto& [key, value] : config->connParams) {
      if (key == "port") {
        value = std::to_string(port);
      }
    }
    return std::move(*config);
  }

  std::string CountedText(std::string_view after = "") const {
    return "SELECT nextval('" + sequence_ + "')" + std::string(after);
  }

  std::shared_ptr<Pool> admin_;
  std::string sequence_;
};

struct TerminatedCase {
  std::string name;
  bool readOnly;
  int pipelineDepth;
  bool succeeds;
  std::int64_t runs;
};

TEST_F(PgRetry, SessionEndingMidStatementRerunsOnlyReads) {
  const std::vector<TerminatedCase> cases{
      {"read, one statement per connection", true, 1, true, 2},
      {"read, pipelined", true, 8, true, 2},
      {"write, one statement per connection", false, 1, false, 1},
      {"write, pipelined", false, 8, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admin("ALTER SEQUENCE " + sequence_ + " RESTART");
    auto config = ParseConfig(URL());
    ASSERT_TRUE(config) << config.error().message();
    config->pipelineDepth = c.pipelineDepth;
    auto pool = Run(Pool::Create(std::move(*config)));
    ASSERT_TRUE(pool) << pool.error().message();
    DBTX& store = **pool;
    const std::string text = CountedText(", pg_sleep(0.4)");
    const Statement counted{.name = "CountedRun", .text = text, .readOnly = c.readOnly};

    auto terminated = boost::asio::co_spawn(io_, TerminateCountedRun(), boost::asio::use_future);
    auto result = Run([&]() -> Task<Result<Rows>> {
      auto ctx = Context::Background();
      co_return co_await store.Query(*ctx, counted, Params{});
    }());
    EXPECT_TRUE(terminated.get());
    (*pool)->Close();

    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().message());
    if (!result) {
      // The session's end, reported by libpq as the loss of the connection.
      EXPECT_TRUE(Unreachable(result.error())) << result.error().message();
      EXPECT_FALSE(result.error().Is(ErrNotSent)) << result.error().message();
    }
    EXPECT_EQ(Runs(), c.runs);
  }
}

struct AbsentServerCase {
  std::string name;
  bool readOnly;
  std::optional<std::chrono::milliseconds> serverBackAfter;  // never when empty
  std::optional<std::chrono::milliseconds> cancelAfter;
  bool succeeds;
  std::chrono::milliseconds atLeast;
  std::chrono::milliseconds below;
  std::int64_t runs;
};

// The pool connects through a relay on a port of its own, which listens only
// from serverBackAfter on: until then every connection is refused. The
// window is 2 s here.
TEST_F(PgRetry, NoServerRerunsUntilTheWindowEnds) {
  const std::vector<AbsentServerCase> cases{
      {"a write that was never sent runs once the server is back",
       false,
       300ms,
       {},
       true,
       300ms,
       1900ms,
       1},
      {"a read runs once the server is back", true, 300ms, {}, true, 300ms, 1900ms, 1},
      {"a read gives up 2 s after the first failure", true, {}, {}, false, 1900ms, 3500ms, 0},
      {"a write gives up 2 s after the first failure", false, {}, {}, false, 1900ms, 3500ms, 0},
      {"a read stops at its request's cancellation", true, {}, 200ms, false, 150ms, 900ms, 0},
  };
  const std::uint16_t upstreamPort = UpstreamPort();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admin("ALTER SEQUENCE " + sequence_ + " RESTART");
    const std::uint16_t port = testing::FreeLoopbackPort();
    PoolConfig config = ConfigOnPort(port);
    config.retryWindow = 2000ms;
    auto pool = Run(Pool::Create(std::move(config)));
    ASSERT_TRUE(pool) << pool.error().message();
    DBTX& store = **pool;
    const std::string text = CountedText();
    const Statement counted{.name = "CountedRun", .text = text, .readOnly = c.readOnly};

    auto ctx = Context::Background();
    if (c.cancelAfter) {
      boost::asio::co_spawn(io_, CancelAfter(ctx, *c.cancelAfter), boost::asio::detached);
    }
    const auto started = Clock::now();
    auto running = boost::asio::co_spawn(
        io_,
        [&]() -> Task<Result<Rows>> { co_return co_await store.Query(*ctx, counted, Params{}); },
        boost::asio::use_future);
    std::optional<CancelHoldingProxy> server;
    if (c.serverBackAfter) {
      std::this_thread::sleep_for(*c.serverBackAfter);
      server.emplace(upstreamPort, port);
    }
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    const auto elapsed = Clock::now() - started;
    auto result = running.get();
    (*pool)->Close();

    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().message());
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, c.below);
    EXPECT_EQ(Runs(), c.runs);
  }
}

struct UnansweredCase {
  std::string name;
  bool readOnly;
  bool succeeds;
  std::int64_t runs;
};

// A pipelined statement whose sync point brings neither a result nor an
// error (the relay drops the server's answers before it) has lost its
// connection; it is no empty answer. A read runs again and gets its row; a
// write that was sent fails and is not run again. The pool's next statement
// gets its own answer.
TEST_F(PgRetry, ASyncPointWithoutAnAnswerIsALostConnection) {
  const std::vector<UnansweredCase> cases{
      {"read", true, true, 2},
      {"write", false, false, 1},
  };
  const std::uint16_t upstreamPort = UpstreamPort();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admin("ALTER SEQUENCE " + sequence_ + " RESTART");
    AnswerDroppingProxy relay(upstreamPort);
    PoolConfig config = ConfigOnPort(relay.Port());
    config.pipelineDepth = 8;
    auto pool = Run(Pool::Create(std::move(config)));
    ASSERT_TRUE(pool) << pool.error().message();
    DBTX& store = **pool;
    const std::string text = CountedText();
    const Statement counted{.name = "CountedRun", .text = text, .readOnly = c.readOnly};
    // The value of one run of the counted statement, or its error.
    auto runCounted = [&]() -> Result<std::int64_t> {
      auto rows = Run([&]() -> Task<Result<Rows>> {
        auto ctx = Context::Background();
        co_return co_await store.Query(*ctx, counted, Params{});
      }());
      if (!rows) {
        return std::unexpected(rows.error());
      }
      if (rows->Count() != 1 || !rows->Next()) {
        return Fail("an answer of " + std::to_string(rows->Count()) + " rows");
      }
      std::int64_t value = 0;
      if (auto scanned = rows->Scan(value); !scanned) {
        return std::unexpected(scanned.error());
      }
      return value;
    };
    // The session is set up before the relay drops anything.
    auto ready = Run([&]() -> Task<Result<Rows>> {
      auto ctx = Context::Background();
      co_return co_await store.Query(*ctx, Statement{"Ready", "SELECT 1"}, Params{});
    }());
    ASSERT_TRUE(ready) << ready.error().message();

    relay.DropNextSegment();
    auto result = runCounted();
    EXPECT_GT(relay.Dropped(), 0);
    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().message());
    if (result) {
      EXPECT_EQ(*result, c.runs);
    } else {
      EXPECT_TRUE(result.error().Is(ErrConnectionLost)) << result.error().message();
      EXPECT_FALSE(result.error().Is(ErrNotSent)) << result.error().message();
    }
    EXPECT_EQ(Runs(), c.runs);

    auto next = runCounted();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, c.runs + 1);
    (*pool)->Close();
  }
}

}  // namespace
}  // namespace kestrova::pg
