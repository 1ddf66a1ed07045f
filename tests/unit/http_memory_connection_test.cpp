// The connection loop in memory, on a clock the test moves: the time-outs
// and a connection freed at once when it is closed, whatever it was doing.
#include <gtest/gtest.h>

#include <algorithm>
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
template class BasicConnection<testing::MemoryStream, testing::ManualClock>;
}  // namespace kestrova::http

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using MemoryConnection = http::BasicConnection<MemoryStream, ManualClock>;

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
    const auto until =
        ManualClock::now() + std::chrono::milliseconds(std::atoi(r.QueryValue("ms").c_str()));
    asio::basic_waitable_timer<ManualClock> timer(co_await asio::this_coro::executor);
    // A millisecond at a time, so that a cancellation is seen within one.
    while (!r.Ctx().Done() && ManualClock::now() < until) {
      timer.expires_at(std::min(until, ManualClock::now() + 1ms));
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
    auto [server, client] = MemoryStream::Pair(io.get_executor());
    auto host = std::make_shared<MemoryClient>(io, std::move(options), std::move(client));
    auto connection = std::make_shared<MemoryConnection>(host, std::move(server));
    host->connection_ = connection;
    asio::co_spawn(
        io, [connection = std::move(connection)] { return connection->Run(); }, asio::detached);
    host->read();
    return host;
  }

  MemoryClient(asio::io_context& io, http::ServerOptions options, MemoryStream client)
      : io_(io), options_(std::move(options)), client_(std::move(client)) {}

  const http::ServerOptions& Options() const override { return options_; }
  bool ShuttingDown() const override { return false; }
  void Forget(http::ConnectionBase*) override { forgotten_ = true; }

  std::weak_ptr<MemoryConnection> Connection() const { return connection_; }
  bool Forgotten() const { return forgotten_; }
  void Send(std::string_view bytes) { client_.Write(bytes); }
  // The client sends no more: the server reads to the end of the stream.
  void HalfClose() { client_.shutdown_send(); }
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
  // Runs until n answers ending in "done" have arrived, and takes them.
  bool AnsweredTimes(int n) {
    auto count = [&] {
      int found = 0;
      for (auto at = received_.find("\r\n\r\ndone"); at != std::string::npos;
           at = received_.find("\r\n\r\ndone", at + 1)) {
        ++found;
      }
      return found;
    };
    const bool answered = RunUntil([&] { return count() >= n; }) && count() == n;
    received_.clear();
    return answered;
  }
  // Runs what is ready now, without the clock moving.
  void Settle() {
    for (int i = 0; i < 1000 && io_.poll() > 0; ++i) {
    }
  }
  bool ClosedWithoutData() {
    return RunUntil([&] { return closedByServer_; }) && received_.empty();
  }

 private:
  // Reads whatever the server sends until it closes.
  void read() {
    // The client outlives the context's run; a read left pending is dropped
    // with the stream.
    client_.async_read_some(asio::buffer(chunk_),
                            [self = this](boost::system::error_code ec, std::size_t n) {
                              self->received_.append(self->chunk_.data(), n);
                              if (ec) {
                                self->closedByServer_ = true;
                              } else {
                                self->read();
                              }
                            });
  }

  asio::io_context& io_;
  http::ServerOptions options_;
  MemoryStream client_;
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
  for (const auto& c :
       {Case{"headers", "GET /wait HTTP/1.1\r\nHost: x\r\n"},
        // The handler does not read the body, so the server waits
        // for the rest of it to drop it, under the same deadline.
        Case{"body", "GET /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"}}) {
    SCOPED_TRACE(c.name);
    Loop io;
    Observed seen;
    auto client = MemoryClient::Start(
        io,
        withHandler(waitingHandler(seen), [](http::ServerOptions& o) { o.readTimeout = 200ms; }));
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
  for (std::string request :
       {"GET /wait?ms=500 HTTP/1.1\r\nHost: x\r\n\r\n",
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
  auto client =
      MemoryClient::Start(io, withHandler(waitingHandler(seen), [](http::ServerOptions& o) {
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
      io,
      withHandler(waitingHandler(seen), [](http::ServerOptions& o) { o.writeTimeout = 150ms; }));
  client->Send("GET /wait?ms=400 HTTP/1.1\r\nHost: x\r\n\r\n");
  client->Advance(300ms);
  EXPECT_FALSE(client->ClosedByServer()) << "the handler runs on past the write deadline";
  client->Advance(110ms);
  EXPECT_TRUE(client->ClosedWithoutData()) << client->Received();
  // The deadline alone did not stop the handler: it ran its full wait.
  EXPECT_EQ(seen.finished, 1);
  EXPECT_FALSE(seen.cancelled);
}

// The watch: the read that is pending while the handler runs and, after the
// answer, is the wait for the next request.
TEST(MemoryWatch, AClientGoingAwayCancelsTheRequestContext) {
  Loop io;
  Observed seen;
  auto client = MemoryClient::Start(io, withHandler(waitingHandler(seen)));
  client->Send("GET /wait?ms=5000 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client->RunUntil([&] { return seen.started == 1; }));
  client->HalfClose();
  client->Advance(2ms);
  EXPECT_TRUE(client->RunUntil([&] { return seen.finished == 1; }));
  EXPECT_TRUE(seen.cancelled);
  EXPECT_TRUE(client->RunUntil([&] { return client->Forgotten(); }));
}

TEST(MemoryWatch, PipelinedBytesDoNotCancelAndAreKept) {
  Loop io;
  Observed seen;
  auto client = MemoryClient::Start(io, withHandler(waitingHandler(seen)));
  client->Send("GET /wait?ms=200 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client->RunUntil([&] { return seen.started == 1; }));
  client->Settle();
  client->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  client->Settle();
  EXPECT_FALSE(seen.cancelled);
  client->Advance(200ms);
  EXPECT_TRUE(client->AnsweredTimes(2));
  EXPECT_FALSE(seen.cancelled);
  EXPECT_EQ(seen.finished, 2);
}

// Between requests a kept-alive connection waits with the read that watched
// for the client during the last request: it must hand over whatever
// arrives, however it is cut, and notice a client that leaves.
TEST(MemoryWatch, TheNextRequestIsServedHoweverItArrives) {
  Loop io;
  Observed seen;
  auto client = MemoryClient::Start(io, withHandler(waitingHandler(seen)));
  const std::string longHeader = "X-Long: " + std::string(3000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, the connection settled between
  };
  const std::vector<Case> cases = {
      {"whole", {"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"longer than one small read", {"GET /wait HTTP/1.1\r\nHost: x\r\n" + longHeader + "\r\n"}},
      {"in pieces", {"GE", "T /wait HTTP/1.1\r\nHo", "st: x\r\n" + longHeader, "\r\n"}},
      {"with a body", {"POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", "cd"}},
  };
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->Settle();  // the connection is waiting idle
    for (const auto& piece : c.pieces) {
      client->Send(piece);
      client->Settle();
    }
    EXPECT_TRUE(client->AnsweredTimes(1));
    EXPECT_EQ(seen.finished, ++served);
  }
  // Two requests in one write, the first slow: the second is read from what
  // was buffered, and the connection then waits for a third.
  client->Send("GET /wait?ms=100 HTTP/1.1\r\nHost: x\r\n\r\nGET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  client->Settle();
  client->Advance(100ms);
  EXPECT_TRUE(client->AnsweredTimes(2));
  client->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client->AnsweredTimes(1));
  EXPECT_EQ(seen.finished, served + 3);
  EXPECT_FALSE(seen.cancelled);
}

TEST(MemoryWatch, AClientLeavingAfterItsAnswerEndsTheConnectionAtOnce) {
  Loop io;
  Observed seen;
  // The clock stands still: only the client's leaving can end the connection.
  auto client = MemoryClient::Start(io, withHandler(waitingHandler(seen)));
  client->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client->AnsweredTimes(1));
  ASSERT_TRUE(client->RunUntil([&] {
    auto connection = client->Connection().lock();
    return connection && connection->State() == http::ConnState::Idle;
  }));
  client->HalfClose();
  EXPECT_TRUE(client->ClosedWithoutData());
  EXPECT_TRUE(client->RunUntil([&] { return client->Connection().expired(); }));
  EXPECT_TRUE(client->Forgotten());
  EXPECT_FALSE(seen.cancelled);
}

}  // namespace
}  // namespace kestrova::testing
