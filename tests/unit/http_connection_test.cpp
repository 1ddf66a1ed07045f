// Connection life: time-outs, a client that goes away, graceful shutdown,
// forced close and listen errors.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Records what a handler saw, for the test thread to read.
struct Observed {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> cancelled{false};
};

// "/wait?ms=N": waits N ms or until the request's context is cancelled.
http::Handler waitingHandler(Observed& seen) {
  return [&seen](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    ++seen.started;
    int ms = std::atoi(r.QueryValue("ms").c_str());
    seen.cancelled = co_await WaitCancelled(r.Ctx(), std::chrono::milliseconds(ms));
    w.Write("done");
    ++seen.finished;
  };
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Timeouts, ReadTimeoutCoversHeadersAndBodyAndClosesWithoutAnswer) {
  Observed seen;
  TestServer server(waitingHandler(seen), [](http::ServerOptions& o) { o.readTimeout = 200ms; });
  RawClient headers(server.Port());
  headers.Send("GET /wait HTTP/1.1\r\nHost: x\r\n");
  RawClient body(server.Port());
  body.Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(headers.ClosedWithoutData(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // The handler does not read the body, so the server waits for the rest
  // of it to discard it, under the same deadline.
  std::string answer = body.ReadUntilClose(3s);
  EXPECT_EQ(answer, "");
}

TEST(Timeouts, ACompleteRequestIsNotCutOffByTheReadTimeoutWhileItsHandlerRuns) {
  Observed seen;
  TestServer server(waitingHandler(seen), [](http::ServerOptions& o) { o.readTimeout = 150ms; });
  RawClient client(server.Port());
  client.Send("GET /wait?ms=500 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.ReadResponse(false, 3s).ends_with("done"));
  EXPECT_FALSE(seen.cancelled);
  // Nor one whose body has been read.
  client.Send("POST /wait?ms=500 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(client.ReadResponse(false, 3s).ends_with("done"));
  EXPECT_FALSE(seen.cancelled);
}

TEST(Timeouts, IdleConnectionIsClosedAfterTheIdleTimeout) {
  Observed seen;
  TestServer server(waitingHandler(seen), [](http::ServerOptions& o) { o.idleTimeout = 200ms; });
  RawClient client(server.Port());
  client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.ReadResponse().ends_with("done"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.ClosedWithoutData(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(Timeouts, EachRequestOfAKeptConnectionHasItsOwnReadDeadline) {
  Observed seen;
  TestServer server(waitingHandler(seen), [](http::ServerOptions& o) {
    o.readTimeout = 200ms;
    o.idleTimeout = 5s;
  });
  RawClient client(server.Port());
  // Each request's headers arrive within the read time-out of their start,
  // the requests together take longer, and idle pauses longer than it come
  // between them.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\n"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.Send("Host: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadResponse().ends_with("done"));
  }
  // Then one whose headers stall is cut off by it, not by the idle time-out.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\n"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.ClosedWithoutData(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Timeouts, WriteAfterTheWriteTimeoutFailsAndCancelsTheRequest) {
  Observed seen;
  TestServer server(waitingHandler(seen), [](http::ServerOptions& o) { o.writeTimeout = 150ms; });
  RawClient client(server.Port());
  client.Send("GET /wait?ms=400 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.ClosedWithoutData(3s));
  // The deadline alone did not stop the handler: it ran its full wait.
  EXPECT_TRUE(eventually([&] { return seen.finished == 1; }));
  EXPECT_FALSE(seen.cancelled);
}

TEST(Disconnect, ClientGoingAwayCancelsTheRequestContext) {
  Observed seen;
  TestServer server(waitingHandler(seen));
  {
    RawClient client(server.Port());
    client.Send("GET /wait?ms=5000 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return seen.started == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return seen.finished == 1; }, 2s));
  EXPECT_TRUE(seen.cancelled);
}

TEST(Disconnect, PipelinedBytesDoNotCancelAndAreKept) {
  Observed seen;
  TestServer server(waitingHandler(seen));
  RawClient client(server.Port());
  client.Send("GET /wait?ms=200 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return seen.started == 1; }));
  client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.ReadResponse().ends_with("done"));
  EXPECT_FALSE(seen.cancelled);
  EXPECT_TRUE(client.ReadResponse().ends_with("done"));
  EXPECT_EQ(seen.finished, 2);
}

// Between requests a kept-alive connection waits with the read that watched
// for the client during the last request: it must hand over whatever
// arrives, however it is cut, and notice a client that leaves.
TEST(KeepAlive, TheNextRequestIsServedHoweverItArrives) {
  Observed seen;
  TestServer server(waitingHandler(seen));
  const std::string longHeader = "X-Long: " + std::string(3000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, 20 ms apart
  };
  const std::vector<Case> cases = {
      {"whole", {"GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"}},
      {"longer than one small read", {"GET /wait HTTP/1.1\r\nHost: x\r\n" + longHeader + "\r\n"}},
      {"in pieces", {"GE", "T /wait HTTP/1.1\r\nHo", "st: x\r\n" + longHeader, "\r\n"}},
      {"with a body", {"POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab", "cd"}},
  };
  RawClient client(server.Port());
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(30ms);  // the connection is waiting idle
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(client.Send(piece));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(client.ReadResponse().ends_with("done"));
    EXPECT_EQ(seen.finished, ++served);
  }
  // Two requests in one write, the first slow: the second is read from what
  // was buffered, and the connection then waits for a third.
  ASSERT_TRUE(client.Send(
      "GET /wait?ms=100 HTTP/1.1\r\nHost: x\r\n\r\nGET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.ReadResponse().ends_with("done"));
  EXPECT_TRUE(client.ReadResponse().ends_with("done"));
  ASSERT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(client.ReadResponse().ends_with("done"));
  EXPECT_EQ(seen.finished, served + 3);
  EXPECT_FALSE(seen.cancelled);
}

TEST(KeepAlive, AClientLeavingAfterItsAnswerEndsTheConnectionAtOnce) {
  Observed seen;
  // An idle time-out far beyond the test's patience: only the client's
  // leaving can end the connection in time.
  TestServer server(waitingHandler(seen), [](http::ServerOptions& o) { o.idleTimeout = 60s; });
  for (bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half-closed" : "closed");
    std::optional<RawClient> client(std::in_place, server.Port());
    ASSERT_TRUE(client->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client->ReadResponse().ends_with("done"));
    ASSERT_TRUE(eventually([&] { return server.Server().Connections().idle == 1; }));
    if (halfClose) {
      client->ShutdownWrite();
      EXPECT_TRUE(client->ClosedWithoutData(2s));
    } else {
      client.reset();
    }
    EXPECT_TRUE(eventually([&] { return server.Server().Connections().idle == 0; }, 2s));
  }
  EXPECT_FALSE(seen.cancelled);
}

TEST(Shutdown, ClosesIdleAndNewConnectionsLetsActiveOnesFinish) {
  Observed seen;
  TestServer server(waitingHandler(seen),
                    [](http::ServerOptions& o) { o.shutdownNewConnGrace = 100ms; });
  RawClient idle(server.Port());
  idle.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse().ends_with("done"));
  RawClient silent(server.Port());  // never sends a complete header
  silent.Send("GET / HT");
  RawClient active(server.Port());
  active.Send("GET /wait?ms=300 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return seen.started == 2; }));

  auto stopped = server.Spawn(server.Server().Shutdown(std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(idle.ClosedWithoutData(1s));
  EXPECT_TRUE(silent.ClosedWithoutData(2s));
  std::string answer = active.ReadUntilClose(3s);
  EXPECT_TRUE(answer.ends_with("Connection: close\r\n\r\ndone")) << answer;
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_FALSE(seen.cancelled);

  auto served = server.ServeResult(2s);
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->Is(http::ErrServerClosed));
  EXPECT_THROW(RawClient refused(server.Port()), std::runtime_error);
}

TEST(Shutdown, FailsWhenTheDeadlinePassesAndCloseDropsTheRest) {
  Observed seen;
  TestServer server(waitingHandler(seen));
  RawClient active(server.Port());
  active.Send("GET /wait?ms=5000 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return seen.started == 1; }));
  auto stopped = server.Spawn(server.Server().Shutdown(std::chrono::steady_clock::now() + 100ms));
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  Status status = stopped.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "context deadline exceeded");

  server.Server().Close();
  EXPECT_TRUE(active.ClosedWithoutData(2s));
  EXPECT_TRUE(eventually([&] { return seen.finished == 1; }, 2s));
  EXPECT_TRUE(seen.cancelled);
}

http::ServerOptions listenOn(std::string address) {
  http::ServerOptions options;
  options.address = std::move(address);
  return options;
}

TEST(Listen, ReportsErrorsInTheListenForm) {
  boost::asio::io_context io;
  http::Server first(io, listenOn("127.0.0.1:0"));
  auto port = first.Listen();
  ASSERT_TRUE(port.has_value());

  struct Case {
    std::string address;
    std::string message;
  };
  const std::string taken = "127.0.0.1:" + std::to_string(*port);
  for (const auto& c :
       {Case{taken, "listen tcp " + taken + ": bind: address already in use"},
        Case{"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
        Case{"localhost", "listen tcp: address localhost: missing port in address"}}) {
    http::Server second(io, listenOn(c.address));
    auto result = second.Listen();
    ASSERT_FALSE(result.has_value()) << c.address;
    EXPECT_EQ(result.error().message(), c.message);
  }
  http::Server bracketed(io, listenOn("[::1]:0"));
  auto v6 = bracketed.Listen();
  EXPECT_TRUE(v6.has_value() || v6.error().message().find("cannot assign") != std::string::npos);
}

}  // namespace
}  // namespace kestrova::testing
