// A fixture for tests of the pool against the test database: a multi-threaded
// I/O context, pools that live on it, and a look at the server's sessions.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/pg/pool.hpp"
#include "tests/support/support.hpp"

namespace kestrova::pg {

class PgFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  void TearDown() override {
    for (auto& pool : pools_) {
      pool->Close();
    }
    pools_.clear();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      thread.join();
    }
  }

  // Runs the task on the fixture's threads and waits for it.
  template <class T>
  T Run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("task did not finish in time");
    }
    return future.get();
  }

  // This test's own session name, to find its sessions on the server.
  static std::string AppName() {
    std::string name = "pg_";
    name += ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') {
        c = '_';
      }
    }
    return name;
  }

  // The test database's URL with this test's application_name and extras.
  static std::string URL(std::string_view extra = "") {
    std::string url = testing::TestDatabaseURL();
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += "application_name=" + AppName();
    url += extra;
    return url;
  }

  std::shared_ptr<Pool> Open(const std::string& url, StatementMode mode = StatementMode::Prepared,
                             std::chrono::milliseconds retryWindow = std::chrono::seconds(10)) {
    auto config = ParseConfig(url);
    if (!config) {
      throw std::runtime_error(config.error().message());
    }
    config->statementMode = mode;
    config->retryWindow = retryWindow;
    auto pool = Run(Pool::Create(std::move(*config)));
    if (!pool) {
      throw std::runtime_error(pool.error().message());
    }
    pools_.push_back(*pool);
    return *pool;
  }

  // The number of this test's sessions on the server, seen from a pool of
  // its own.
  std::int64_t Backends(std::string_view where = "") {
    if (!admin_) {
      admin_ = Open(testing::TestDatabaseURL());
    }
    std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 " + std::string(where);
    return Run([&]() -> Task<std::int64_t> {
      auto ctx = Context::Background();
      std::int64_t count = -1;
      auto row = co_await admin_->QueryRow(*ctx, Statement{"", sql}, MakeParams(AppName()));
      if (auto s = row.Scan(count); !s) {
        throw std::runtime_error(s.error().message());
      }
      co_return count;
    }());
  }

  // pg_sleep on the server; a slow statement with slow.
  static Task<Status> Sleep(Pool& pool, Context& ctx, std::string_view seconds, bool slow = false) {
    auto tag = co_await pool.Exec(
        ctx, Statement{.name = "PgSleep", .text = "SELECT pg_sleep($1::float8)", .slow = slow},
        MakeParams(seconds));
    if (!tag) {
      co_return std::unexpected(tag.error());
    }
    co_return Status{};
  }

  // Cancels ctx after the delay, from the I/O context's own timer.
  static Task<void> CancelAfter(ContextPtr ctx, std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    ctx->Cancel();
  }

  // Polls cond every 20 ms until it holds or the time is up.
  template <class Cond>
  bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

  boost::asio::io_context io_;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Pool>> pools_;
  std::shared_ptr<Pool> admin_;
};

}  // namespace kestrova::pg
