// The pool used from coroutines on different single-threaded contexts: a
// connection follows the request that acquires it, whether it was idle or
// handed over by a request on another thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/io_threads.hpp"
#include "tests/integration/pg_fixture.hpp"

namespace kestrova::pg {
namespace {

namespace asio = boost::asio;

class PgPoolContextsTest : public PgFixture {
 protected:
  // n + 1, computed by the server from a coroutine on context `which`.
  std::future<std::int64_t> Increment(int which, const std::shared_ptr<Pool>& pool,
                                      std::int64_t n) {
    return asio::co_spawn(
        contexts_.At(which),
        [pool, n]() -> Task<std::int64_t> {
          auto ctx = Context::Background();
          auto row = co_await pool->QueryRow(*ctx, Statement{"inc", "SELECT $1::bigint + 1"},
                                             MakeParams(n));
          std::int64_t out = -1;
          if (auto s = row.Scan(out); !s) {
            throw std::runtime_error(s.error().message());
          }
          co_return out;
        },
        asio::use_future);
  }

  static std::int64_t Get(std::future<std::int64_t>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("statement did not finish in time");
    }
    return f.get();
  }

 private:
  // Destroyed after TearDown has closed the pools, whose connections may live here.
  IoThreads contexts_{2};
};

TEST_F(PgPoolContextsTest, OneConnectionMovesBetweenThreadsStatementByStatement) {
  auto pool = Open(URL("&pool_max_conns=1&pool_min_conns=0"));
  for (std::int64_t i = 0; i < 40; ++i) {
    auto result = Increment(static_cast<int>(i % 2), pool, i);
    EXPECT_EQ(Get(result), i + 1);
  }
  EXPECT_EQ(pool->Stat().total, 1);
}

TEST_F(PgPoolContextsTest, ConnectionsHandedToWaitersOnOtherThreads) {
  auto pool = Open(URL("&pool_max_conns=2&pool_min_conns=0"));
  std::vector<std::future<std::int64_t>> results;
  for (std::int64_t i = 0; i < 30; ++i) {
    results.push_back(Increment(static_cast<int>(i % 2), pool, i * 10));
  }
  for (std::int64_t i = 0; i < 30; ++i) {
    EXPECT_EQ(Get(results[i]), i * 10 + 1);
  }
  auto stats = pool->Stat();
  EXPECT_LE(stats.total, 2);
  EXPECT_EQ(stats.waiting, 0);
}

}  // namespace
}  // namespace kestrova::pg
