#include "tests/e2e/client_load.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "tests/support/http_client.hpp"

namespace kestrova::testing {

using Clock = std::chrono::steady_clock;

std::string HttpRequest(std::string_view method, std::string_view target, std::string_view token,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  if (!token.empty()) {
    out.append("Authorization: Bearer ").append(token).append("\r\n");
  }
  if (!body.empty()) {
    out.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\n");
  }
  return out.append("\r\n").append(body);
}

ClientLoad::ClientLoad(std::uint16_t port, int clients,
                       std::function<std::string(int, int)> request, bool keepBodies,
                       std::chrono::seconds limit)
    : port_(port),
      request_(std::move(request)),
      keepBodies_(keepBodies),
      deadline_(Clock::now() + limit) {
  for (int client = 0; client < clients; ++client) {
    threads_.emplace_back([this, client] { Client(client); });
  }
}

ClientLoad::~ClientLoad() {
  Stop();
}

std::vector<Answer> ClientLoad::Stop() {
  stop_ = true;
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  std::lock_guard lock(mutex_);
  std::sort(answers_.begin(), answers_.end(),
            [](const Answer& a, const Answer& b) { return a.sent < b.sent; });
  return answers_;
}

void ClientLoad::Client(int client) {
  std::vector<Answer> mine;
  std::unique_ptr<RawClient> connection;
  for (int n = 0; !stop_ && Clock::now() < deadline_; ++n) {
    Answer answer;
    answer.sent = Clock::now();
    try {
      if (!connection) {
        connection = std::make_unique<RawClient>(port_);
      }
      std::string raw;
      if (connection->Send(request_(client, n))) {
        raw = connection->ReadResponse(false, std::chrono::seconds(10));
      }
      const auto headerEnd = raw.find("\r\n\r\n");
      if (raw.size() >= 12 && raw.starts_with("HTTP/1.1 ") && headerEnd != std::string::npos) {
        answer.status = std::stoi(raw.substr(9, 3));
        if (keepBodies_) {
          answer.body = raw.substr(headerEnd + 4);
        }
      } else {
        connection.reset();
      }
    } catch (const std::exception&) {
      connection.reset();  // no connection could be made: a pause, then a new one
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    answer.answered = Clock::now();
    mine.push_back(std::move(answer));
  }
  std::lock_guard lock(mutex_);
  answers_.insert(answers_.end(), std::make_move_iterator(mine.begin()),
                  std::make_move_iterator(mine.end()));
}

}  // namespace kestrova::testing
