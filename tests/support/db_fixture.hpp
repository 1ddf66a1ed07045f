// A fixture for the storage tests: one pool over the test database for the
// whole run, served by its own I/O threads, plus helpers that create unique
// users, request types and requests so suites can share one database.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/db.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::testing {

// The pool and its I/O threads, opened on first use and closed at the end of the run.
class TestPool {
 public:
  static TestPool& Get();

  pg::Pool& pool() { return *pool_; }
  boost::asio::io_context& io() { return io_; }

  // Runs a coroutine on the pool's I/O threads; throws when it takes longer than limit.
  template <class T>
  T Run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("task did not finish in time");
    }
    return future.get();
  }

  void Shutdown();

 private:
  TestPool();
  struct Threads;
  boost::asio::io_context io_;
  std::unique_ptr<Threads> threads_;
  std::shared_ptr<pg::Pool> pool_;
};

// Runs SQL the service itself never sends (soft deletion, blocking, back-dating)
// on a private connection; returns the first column of the first row, or "".
std::string Sql(std::string_view sql);

// The JSON text of a value as the handlers would send it.
template <class T>
std::string ToJSON(const T& value) {
  auto text = json::Encode(value);
  return text ? *text : "<unencodable: " + text.error().message() + ">";
}

// Asserts that a single-row operation failed with the no-rows error.
template <class T>
void ExpectNoRows(const Result<T>& result) {
  ASSERT_FALSE(result.has_value()) << "expected no rows, got a row";
  EXPECT_TRUE(result.error().Is(pg::ErrNoRows)) << result.error().message();
  EXPECT_EQ(result.error().message(), "no rows in result set");
}

// A text never used before in this database: for e-mails, names and tokens.
std::string UniqueSuffix();

class DbTest : public ::testing::Test {
 protected:
  DbTest() : queries_(database::New(TestPool::Get().pool())) {}

  template <class T>
  T Run(Task<T> task) {
    return TestPool::Get().Run(std::move(task));
  }

  database::Queries& queries() { return queries_; }
  Context& ctx() { return *ctx_; }

  // A live user with a unique e-mail at the given home location.
  database::CreateUserRow CreateUser(double longitude = 10.0, double latitude = 50.0);
  // An active request type of this test's own.
  std::int64_t CreateRequestType(bool active = true);
  // A pending request of the given author and type at (longitude, latitude).
  database::CreateRequestRow CreateRequest(std::int64_t requesterID, std::int64_t typeID,
                                           double longitude, double latitude);
  // How many live pending requests are older than this one: its offset in the
  // moderation queue. The request's created_at must be unique.
  static std::int32_t QueuePosition(std::int64_t requestID);
  // Fetches the one-row queue page at the request's position, retrying (bounded)
  // while other tests' requests shift that position; returns the page's ids.
  template <class Fetch>
  std::vector<std::int64_t> QueuePageAt(std::int64_t requestID, Fetch fetch) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::int32_t at = QueuePosition(requestID);
      auto page = Run(fetch(at));
      if (!page) {
        throw std::runtime_error("queue page: " + page.error().message());
      }
      if (QueuePosition(requestID) == at) {
        std::vector<std::int64_t> ids;
        for (const auto& row : *page) {
          ids.push_back(row.ID);
        }
        return ids;
      }
    }
    throw std::runtime_error("the moderation queue kept changing");
  }
  // A random point far from other tests' data.
  struct Point {
    double longitude;
    double latitude;
  };
  static Point RandomPoint();

 private:
  database::Queries queries_;
  ContextPtr ctx_ = Context::Background();
};

}  // namespace kestrova::testing
