// Connection life over TCP: a client that leaves, graceful shutdown, forced
// close and listen errors (the time-outs and the watch run in memory:
// http_memory_connection_test.cpp; the descriptor limit in
// http_descriptors_test.cpp).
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

// A client leaving after its answer, by closing or by half-closing its TCP
// connection (the other watch cases run in memory:
// http_memory_connection_test.cpp).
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
        Case{"localhost", "listen tcp: address localhost: missing port in address"},
        Case{"127.0.0.1:99999",
             "listen tcp: address 127.0.0.1:99999: invalid port \"99999\" (a number from 0 to "
             "65535)"},
        Case{
            "127.0.0.1:http",
            "listen tcp: address 127.0.0.1:http: invalid port \"http\" (a number from 0 to 65535)"},
        Case{"127.0.0.1:",
             "listen tcp: address 127.0.0.1:: invalid port \"\" (a number from 0 to 65535)"}}) {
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
