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

}  // namespace
}  // namespace kestrova::testing
