// An in-process HTTP server on a loopback port for wire tests, with the
// time-outs shortened where a test needs it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/server.hpp"

namespace kestrova::testing {

class TestServer {
 public:
  explicit TestServer(http::Handler handler,
                      const std::function<void(http::ServerOptions&)>& adjust = {}) {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.handler = std::move(handler);
    if (adjust) {
      adjust(options);
    }
    server_ = std::make_unique<http::Server>(io_, std::move(options));
    auto port = server_->Listen();
    if (!port) {
      throw std::runtime_error(port.error().message());
    }
    port_ = *port;
    served_ = boost::asio::co_spawn(io_, server_->Serve(), boost::asio::use_future);
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }

  ~TestServer() {
    server_->Close();
    if (served_.valid()) {
      served_.wait_for(std::chrono::seconds(5));
    }
    io_.stop();
    for (auto& t : threads_) {
      t.join();
    }
  }

  std::uint16_t Port() const { return port_; }
  http::Server& Server() { return *server_; }
  boost::asio::io_context& Io() { return io_; }
  // What Serve returned; waits up to timeout.
  std::optional<kestrova::Error> ServeResult(std::chrono::milliseconds timeout) {
    if (served_.wait_for(timeout) != std::future_status::ready) {
      return std::nullopt;
    }
    return served_.get();
  }

  template <class T>
  std::future<T> Spawn(Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::future<kestrova::Error> served_;
  std::vector<std::thread> threads_;
};

// n header (or trailer) field lines "X-F<i>: v\r\n".
inline std::string FieldLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "X-F" + std::to_string(i) + ": v\r\n";
  }
  return out;
}

// Suspends the calling coroutine for d.
inline Task<void> SleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Suspends until ctx is cancelled or limit passes; true when it was cancelled.
inline Task<bool> WaitCancelled(const Context& ctx, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ctx.Done() && std::chrono::steady_clock::now() < deadline) {
    co_await SleepFor(std::chrono::milliseconds(5));
  }
  co_return ctx.Done();
}

}  // namespace kestrova::testing
