// The connection loop in memory, on a clock the test moves: the time-outs
// and a connection freed at once when it is closed, whatever it was doing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http/connection_loop.hpp"
#include "tests/support/http_memory_connection.hpp"

namespace kestrova::http {
template class BasicConnection<boost::beast::test::stream, testing::ManualClock>;
}  // namespace kestrova::http

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using MemoryConnection = http::BasicConnection<boost::beast::test::stream, ManualClock>;

// An I/O context stopped before it is destroyed: what it still holds (a
// connection kept alive) is then dropped as at the service's shutdown.
struct Loop : asio::io_context {
  ~Loop() { stop(); }
};

// What a handler saw.
struct Observed {
  int started = 0;
  int finished = 0;
  bool cancelled = false;
};

// "/wait?ms=N": waits N ms of the manual clock or until the request's
// context is cancelled, then answers "done".
http::Handler waitingHandler(Observed& seen) {
  return [&seen](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    ++seen.started;
    if (r.Method() == "POST") {
      co_await r.ReadBody();
    }
    const auto until = ManualClock::now() + std::chrono::milliseconds(std::atoi(r.QueryValue("ms").c_str()));
    asio::basic_waitable_timer<ManualClock> timer(co_await asio::this_coro::executor);
    while (!r.Ctx().Done() && ManualClock::now() < until) {
      timer.expires_at(until);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    seen.cancelled = r.Ctx().Done();
    w.Write("done");
    ++seen.finished;
  };
}

// One connection on an in-memory stream, served on a context the test runs
// itself; the test is its client.
class MemoryClient final : public http::ConnectionHost,
                           public std::enable_shared_from_this<MemoryClient> {
 public:
  static std::shared_ptr<MemoryClient> Start(asio::io_context& io, http::ServerOptions options) {
    auto host = std::make_shared<MemoryClient>(io, std::move(options));
    boost::beast::test::stream server(io);
    server.connect(host->client_);
    auto connection = std::make_shared<MemoryConnection>(host, std::move(server));
    host->connection_ = connection;
    asio::co_spawn(
        io, [connection = std::move(connection)] { return connection->Run(); }, asio::detached);
    host->read();
    return host;
  }

  MemoryClient(asio::io_context& io, http::ServerOptions options)
      : io_(io), options_(std::move(options)), client_(io) {}

  const http::ServerOptions& Options() const override { return options_; }
  bool ShuttingDown() const override { return false; }
  void Forget(http::ConnectionBase*) override { forgotten_ = true; }

  std::weak_ptr<MemoryConnection> Connection() const { return connection_; }
  bool Forgotten() const { return forgotten_; }
  void Send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes.data(), bytes.size())); }
  // The client sends no more: the server reads to the end of the stream.
  void HalfClose() { client_.close(); }
  const std::string& Received() const { return received_; }
  bool ClosedByServer() const { return closedByServer_; }

  // Runs the connection until done() holds or nothing is left to run soon.
  bool RunUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) {
      if (io_.run_one_for(20ms) == 0) {
        break;
      }
    }
    return done();
  }
  // Moves the clock on by d, a millisecond at a time, running what comes due.
  void Advance(std::chrono::milliseconds d) {
    for (auto step = 0ms; step < d; step += 1ms) {
      ManualClock::Advance(1ms);
      // A timer due now makes the loop look at every timer, those of the
      // manual clock too, at once.
      asio::steady_timer poke(io_, std::chrono::steady_clock::now());
      bool poked = false;
      poke.async_wait([&poked](boost::system::error_code) { poked = true; });
      for (int i = 0; i < 1000 && !poked; ++i) {
        io_.run_one_for(1s);
      }
      for (int i = 0; i < 1000 && io_.poll() > 0; ++i) {
      }
    }
  }
  // Runs until the server has answered with something ending in tail, and
  // takes what it received.
  bool Answered(std::string_view tail) {
    const bool answered = RunUntil([&] { return received_.ends_with(tail); });
    received_.clear();
    return answered;
  }
  // Whether the server closes once the clock has moved on by d, and not
  // 10 ms before.
  bool ClosedAfter(std::chrono::milliseconds d) {
    Advance(d - 10ms);
    if (closedByServer_) {
      return false;
    }
    Advance(20ms);
    return RunUntil([&] { return closedByServer_; });
  }
  bool ClosedWithoutData() {
    return RunUntil([&] { return closedByServer_; }) && received_.empty();
  }

 private:
  // Reads whatever the server sends until it closes.
  void read() {
    client_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->received_.append(self->chunk_.data(), n);
                              if (ec == asio::error::operation_aborted) {
                                self->read();  // the client's own half-close
                              } else if (ec) {
                                self->closedByServer_ = true;
                              } else {
                                self->read();
                              }
                            });
  }

  asio::io_context& io_;
  http::ServerOptions options_;
  boost::beast::test::stream client_;
  std::weak_ptr<MemoryConnection> connection_;
  bool forgotten_ = false;
  std::array<char, 4096> chunk_{};
  std::string received_;
  bool closedByServer_ = false;
};

http::ServerOptions withHandler(http::Handler handler,
                                const std::function<void(http::ServerOptions&)>& adjust = {}) {
  http::ServerOptions options;
  options.handler = std::move(handler);
  if (adjust) {
    adjust(options);
  }
  return options;
}

TEST(MemoryTimeouts, ReadTimeoutCoversHeadersAndBodyAndClosesWithoutAnswer) {
  struct Case {
    const char* name;
    std::string sent;
  };
  for (const auto& c : {Case{"headers", "GET /wait HTTP/1.1\r\nHost: x\r\n"},
                        // The handler does not read the body, so the server waits
                        // for the rest of it to drop it, under the same deadline.
                        Case{"body", "GET /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"}}) {
    SCOPED_TRACE(c.name);
    Loop io;
    Observed seen;
    auto client = MemoryClient::Start(
        io, withHandler(waitingHandler(seen), [](http::ServerOptions& o) { o.readTimeout = 200ms; }));
    client->Send(c.sent);
    EXPECT_TRUE(client->ClosedAfter(200ms));
    EXPECT_EQ(client->Received(), "");
  }
}

TEST(MemoryTimeouts, ACompleteRequestIsNotCutOffByTheReadTimeoutWhileItsHandlerRuns) {
  Loop io;
  Observed seen;
  auto client = MemoryClient::Start(
      io, withHandler(waitingHandler(seen), [](http::ServerOptions& o) { o.readTimeout = 150ms; }));
  // Nor one whose body has been read.
  for (std::string request : {"GET /wait?ms=500 HTTP/1.1\r\nHost: x\r\n\r\n",
                              "POST /wait?ms=500 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"}) {
    SCOPED_TRACE(request);
    const int before = seen.finished;
    client->Send(request);
    client->Advance(510ms);
    EXPECT_TRUE(client->Answered("done"));
    EXPECT_EQ(seen.finished, before + 1);
    EXPECT_FALSE(seen.cancelled);
  }
}

TEST(MemoryTimeouts, IdleConnectionIsClosedAfterTheIdleTimeout) {
  Loop io;
  Observed seen;
  auto client = MemoryClient::Start(
      io, withHandler(waitingHandler(seen), [](http::ServerOptions& o) { o.idleTimeout = 200ms; }));
  client->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client->Answered("done"));
  EXPECT_TRUE(client->ClosedAfter(200ms));
}

TEST(MemoryTimeouts, EachRequestOfAKeptConnectionHasItsOwnReadDeadline) {
  Loop io;
  Observed seen;
  auto client = MemoryClient::Start(io, withHandler(waitingHandler(seen), [](http::ServerOptions& o) {
                                      o.readTimeout = 200ms;
                                      o.idleTimeout = 5s;
                                    }));
  // Each request's headers arrive within the read time-out of their start,
  // the requests together take longer, and idle pauses longer than it come
  // between them.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      client->Advance(300ms);
    }
    client->Send("GET /wait HTTP/1.1\r\n");
    client->Advance(150ms);
    client->Send("Host: x\r\n\r\n");
    ASSERT_TRUE(client->Answered("done"));
    ASSERT_EQ(seen.finished, i + 1);
  }
  // Then one whose headers stall is cut off by it, not by the idle time-out.
  client->Advance(300ms);
  client->Send("GET /wait HTTP/1.1\r\n");
  EXPECT_TRUE(client->ClosedAfter(200ms));
}

TEST(MemoryTimeouts, WriteAfterTheWriteTimeoutFailsAndCancelsNothing) {
  Loop io;
  Observed seen;
  auto client = MemoryClient::Start(
      io, withHandler(waitingHandler(seen), [](http::ServerOptions& o) { o.writeTimeout = 150ms; }));
  client->Send("GET /wait?ms=400 HTTP/1.1\r\nHost: x\r\n\r\n");
  client->Advance(300ms);
  EXPECT_FALSE(client->ClosedByServer()) << "the handler runs on past the write deadline";
  client->Advance(110ms);
  EXPECT_TRUE(client->ClosedWithoutData()) << client->Received();
  // The deadline alone did not stop the handler: it ran its full wait.
  EXPECT_EQ(seen.finished, 1);
  EXPECT_FALSE(seen.cancelled);
}

}  // namespace
}  // namespace kestrova::testing
