// Clients that call the service over and over, each from a thread of its own
// on one keep-alive connection (a new one after a failure), recording every
// answer with the moments it was asked for and arrived. For the tests that
// take the database away under load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrova::testing {

struct Answer {
  std::chrono::steady_clock::time_point sent;
  std::chrono::steady_clock::time_point answered;
  int status = 0;    // 0: no answer, the connection failed
  std::string body;  // kept when the load was asked to keep bodies
};

// The bytes of one HTTP/1.1 request with a bearer token and a JSON body.
std::string HttpRequest(std::string_view method, std::string_view target, std::string_view token,
                        std::string_view body = {});

class ClientLoad {
 public:
  // request(client, n): the bytes of client's n-th request. Runs until Stop
  // or for limit at most.
  ClientLoad(std::uint16_t port, int clients, std::function<std::string(int, int)> request,
             bool keepBodies, std::chrono::seconds limit = std::chrono::seconds(60));
  ~ClientLoad();
  ClientLoad(const ClientLoad&) = delete;
  ClientLoad& operator=(const ClientLoad&) = delete;

  // Stops the clients after their current calls; every answer, in the order
  // they were asked for.
  std::vector<Answer> Stop();

 private:
  void Client(int client);

  const std::uint16_t port_;
  const std::function<std::string(int, int)> request_;
  const bool keepBodies_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Answer> answers_;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace kestrova::testing
