// Connections handed to single-threaded contexts of their own: each is served
// on one thread, the connections are spread over the contexts, and keep-alive
// and shutdown work as on the server's own context.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/io_threads.hpp"
#include "tests/support/http_client.hpp"
#include "tests/unit/http_test_server.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The threads each client's requests ran on, by the client's "X-Client".
struct ThreadsSeen {
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> byClient;
};

TEST(ConnectionContexts, EachConnectionStaysOnOneContextAndTheyAreSpreadOverAll) {
  constexpr int kContexts = 3;
  constexpr int kClients = 6;
  constexpr int kRequests = 4;
  ThreadsSeen seen;
  IoThreads contexts(kContexts);
  {
    TestServer server(
        [&seen](http::ResponseWriter& w, http::Request& r) -> Task<void> {
          {
            std::lock_guard lock(seen.mutex);
            seen.byClient[std::string(r.Header().Get("X-Client"))].insert(
                std::this_thread::get_id());
          }
          // A real suspension, so that the request resumes through its
          // connection's executor.
          co_await SleepFor(1ms);
          w.Write("served");
        },
        [&contexts](http::ServerOptions& o) { o.connectionContexts = contexts.All(); });

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.push_back(std::make_unique<RawClient>(server.Port()));
    }
    for (int round = 0; round < kRequests; ++round) {
      for (int c = 0; c < kClients; ++c) {
        ASSERT_TRUE(clients[c]->Send(
            "GET /x HTTP/1.1\r\nHost: x\r\nX-Client: " + std::to_string(c) + "\r\n\r\n"));
        std::string answer = clients[c]->ReadResponse();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << "client " << c << ": " << answer;
        EXPECT_TRUE(answer.ends_with("served")) << "client " << c << ": " << answer;
      }
    }

    std::set<std::thread::id> used;
    {
      std::lock_guard lock(seen.mutex);
      ASSERT_EQ(seen.byClient.size(), static_cast<std::size_t>(kClients));
      for (const auto& [client, threads] : seen.byClient) {
        EXPECT_EQ(threads.size(), 1u) << "client " << client << " moved between threads";
        used.insert(threads.begin(), threads.end());
      }
    }
    for (const auto& id : used) {
      EXPECT_TRUE(contexts.Runs(id)) << "served off the given contexts";
    }
    EXPECT_EQ(used.size(), static_cast<std::size_t>(kContexts));

    // Shutdown closes the idle connections that live on the other contexts.
    auto stopped = server.Spawn(server.Server().Shutdown(std::chrono::steady_clock::now() + 5s));
    for (auto& client : clients) {
      EXPECT_TRUE(client->ClosedWithoutData(2s));
    }
    ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(stopped.get().has_value());
    // Before the server goes: what the contexts still hold refers to it.
    contexts.Close();
  }
}

// Newcomers' contexts beside the serving ones: a connection's requests are
// read up to the end of the first one's headers where it was accepted, and
// served where it moved then.
class NewcomerContexts : public ::testing::Test {
 protected:
  // Records the thread of every refusal (answered where the headers were read).
  struct RefusalThreads : http::Observer {
    void Served(const http::Request&, int, std::chrono::nanoseconds) noexcept override {}
    void Refused(std::string_view) noexcept override {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    std::mutex mutex;
    std::set<std::thread::id> threads;
  };

  void Record(http::Request& r) {
    std::lock_guard lock(seen.mutex);
    seen.byClient[std::string(r.Header().Get("X-Client")) + "/" +
                  std::string(r.Header().Get("X-Request"))]
        .insert(std::this_thread::get_id());
  }
  // The one thread that served request n of client c.
  std::thread::id ServedOn(int c, int n) {
    std::lock_guard lock(seen.mutex);
    const auto& threads = seen.byClient[std::to_string(c) + "/" + std::to_string(n)];
    EXPECT_EQ(threads.size(), 1u) << "client " << c << " request " << n;
    return threads.empty() ? std::thread::id() : *threads.begin();
  }
  static std::string Get(int c, int n, std::string_view extra = "") {
    return "GET /x HTTP/1.1\r\nHost: x\r\nX-Client: " + std::to_string(c) +
           "\r\nX-Request: " + std::to_string(n) + "\r\n" + std::string(extra) + "\r\n";
  }
  // The answer to request n (with the body the handler read, if any): its
  // own number, so that answers out of order or lost on the way show.
  static bool Answers(const std::string& answer, int n, std::string_view body = "") {
    return answer.starts_with("HTTP/1.1 200 OK") &&
           answer.ends_with("served " + std::to_string(n) + std::string(body));
  }

  ThreadsSeen seen;
  RefusalThreads refusals;
  IoThreads newcomers{2};
  IoThreads serving{2};
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    server = std::make_unique<TestServer>(
        [this](http::ResponseWriter& w, http::Request& r) -> Task<void> {
          Record(r);
          std::string body;
          if (r.Method() == "POST") {
            auto read = co_await r.ReadBody();
            body = read ? " " + std::string(*read) : " (no body)";
          }
          co_await SleepFor(1ms);
          w.Write("served " + std::string(r.Header().Get("X-Request")) + body);
        },
        [this](http::ServerOptions& o) {
          o.connectionContexts = serving.All();
          o.newcomerContexts = newcomers.All();
          o.observer = &refusals;
        });
  }
  void TearDown() override {
    // The accept loop ends first (an accept in progress makes its socket for
    // a newcomers' context), then the contexts go before the server: what
    // they still hold refers to it.
    server->Server().Close();
    EXPECT_TRUE(server->ServeResult(5s).has_value());
    serving.Close();
    newcomers.Close();
    server.reset();
  }
};

TEST_F(NewcomerContexts, EveryRequestIsServedWhereItsConnectionMovedWithTheFirstHeaders) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RawClient>(server->Port()));
    ASSERT_TRUE(clients[c]->Send(Get(c, 1)));
    EXPECT_TRUE(Answers(clients[c]->ReadResponse(), 1)) << "client " << c;
  }
  for (int c = 0; c < kClients; ++c) {
    for (int n = 2; n <= 3; ++n) {
      ASSERT_TRUE(clients[c]->Send(Get(c, n)));
      EXPECT_TRUE(Answers(clients[c]->ReadResponse(), n)) << "client " << c;
    }
  }
  for (int c = 0; c < kClients; ++c) {
    const auto moved = ServedOn(c, 1);
    EXPECT_TRUE(serving.Runs(moved)) << "client " << c;
    EXPECT_EQ(ServedOn(c, 2), moved) << "client " << c;
    EXPECT_EQ(ServedOn(c, 3), moved) << "client " << c;
  }
  // Each connection counted once, wherever it went (an answer is out a
  // moment before its connection counts as idle).
  http::ConnectionCounts counts;
  for (int i = 0; i < 200; ++i) {
    counts = server->Server().Connections();
    if (counts.idle == kClients) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(counts.idle, kClients);
  EXPECT_EQ(counts.active + counts.reading, 0);

  // Shutdown closes them on the serving contexts.
  auto stopped = server->Spawn(server->Server().Shutdown(std::chrono::steady_clock::now() + 5s));
  for (auto& client : clients) {
    EXPECT_TRUE(client->ClosedWithoutData(2s));
  }
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
}

TEST_F(NewcomerContexts, WhatWasReadBeyondTheFirstHeadersMovesWithThem) {
  // Pipelined requests in one send, and a body that arrives in two pieces,
  // the second after the move.
  RawClient client(server->Port());
  std::string all;
  for (int n = 1; n <= 4; ++n) {
    all += Get(0, n);
  }
  ASSERT_TRUE(client.Send(all));
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(Answers(client.ReadResponse(), n)) << "request " << n;
  }
  RawClient uploading(server->Port());
  ASSERT_TRUE(
      uploading.Send("POST /x HTTP/1.1\r\nHost: x\r\nX-Client: 1\r\nX-Request: "
                     "1\r\nContent-Length: 6\r\n\r\nabc"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(uploading.Send("def"));
  EXPECT_TRUE(Answers(uploading.ReadResponse(), 1, " abcdef"));
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(serving.Runs(ServedOn(0, n))) << "request " << n;
  }
  EXPECT_TRUE(serving.Runs(ServedOn(1, 1)));
}

TEST_F(NewcomerContexts, RefusedConnectionsNeverLeaveTheNewcomers) {
  for (int c = 0; c < 3; ++c) {
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send("GET /x HTTP/1.1\r\nHost: x\r\n" + FieldLines(1001) + "\r\n"));
    EXPECT_TRUE(client.ReadUntilClose().starts_with("HTTP/1.1 431 ")) << "client " << c;
  }
  std::lock_guard lock(refusals.mutex);
  ASSERT_FALSE(refusals.threads.empty());
  for (const auto& id : refusals.threads) {
    EXPECT_TRUE(newcomers.Runs(id));
  }
}

TEST_F(NewcomerContexts, ARequestOnItsWayIsServedThroughAShutdown) {
  // The headers are read, the body is not: the request is in progress, and
  // the shutdown that begins now waits for its answer.
  RawClient client(server->Port());
  ASSERT_TRUE(client.Send(
      "POST /x HTTP/1.1\r\nHost: x\r\nX-Client: 0\r\nX-Request: 1\r\nContent-Length: 2\r\n\r\n"));
  http::ConnectionCounts counts;
  for (int i = 0; i < 200 && counts.active == 0; ++i) {
    std::this_thread::sleep_for(5ms);
    counts = server->Server().Connections();
  }
  ASSERT_EQ(counts.active, 1);
  auto stopped = server->Spawn(server->Server().Shutdown(std::chrono::steady_clock::now() + 5s));
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(client.Send("{}"));
  const std::string answer = client.ReadUntilClose();
  EXPECT_TRUE(Answers(answer, 1, " {}")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  ASSERT_EQ(stopped.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
}

}  // namespace
}  // namespace kestrova::testing
