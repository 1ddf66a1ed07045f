#include "tests/support/event_stream_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrova::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

EventStreamClient::EventStreamClient(std::uint16_t port, std::string_view token,
                                     std::string_view lastEventID) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  std::string request =
      "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  if (!token.empty()) {
    request.append("Authorization: Bearer ").append(token).append("\r\n");
  }
  if (!lastEventID.empty()) {
    request.append("Last-Event-ID: ").append(lastEventID).append("\r\n");
  }
  request.append("\r\n");
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot send the request");
  }
  // Read the header block
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t end;
  while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
    if (!read(deadline)) {
      if (raw_.find("\r\n\r\n") != std::string::npos) {
        break;
      }
      throw std::runtime_error("no answer to the stream request: " + raw_);
    }
  }
  end = raw_.find("\r\n\r\n");
  const std::string block = raw_.substr(0, end);
  raw_.erase(0, end + 4);
  head_.status = std::stoi(block.substr(9, 3));
  for (std::size_t line = block.find("\r\n"); line != std::string::npos;) {
    const std::size_t next = block.find("\r\n", line + 2);
    const std::string field =
        block.substr(line + 2, next == std::string::npos ? next : next - line - 2);
    const auto colon = field.find(':');
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    head_.headers.emplace_back(field.substr(0, colon), value);
    line = next;
  }
  chunked_ = ::strcasecmp(head_.Header("Transfer-Encoding").c_str(), "chunked") == 0;
  if (!chunked_) {
    // An error answer: its body is all there is.
    const std::size_t length =
        static_cast<std::size_t>(std::stoul("0" + head_.Header("Content-Length")));
    while (raw_.size() < length && read(deadline)) {
    }
    head_.body = raw_.substr(0, length);
    body_ = head_.body;
    raw_.clear();
  }
  unchunk();
}

EventStreamClient::~EventStreamClient() {
  Close();
}

void EventStreamClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ended_ = true;
}

bool EventStreamClient::read(Clock::time_point deadline) {
  if (ended_) {
    return false;
  }
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return true;  // nothing yet; the stream goes on
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      return true;
    }
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

void EventStreamClient::unchunk() {
  if (!chunked_) {
    return;
  }
  for (;;) {
    const std::size_t line = raw_.find("\r\n");
    if (line == std::string::npos) {
      return;
    }
    const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
    if (raw_.size() < line + 2 + size + 2) {
      return;
    }
    body_.append(raw_, line + 2, size);
    raw_.erase(0, line + 2 + size + 2);
    if (size == 0) {
      return;  // the last chunk
    }
  }
}

std::optional<ServerSentEvent> EventStreamClient::parseOne() {
  for (;;) {
    const std::size_t end = body_.find("\n\n", parsed_);
    if (end == std::string::npos) {
      return std::nullopt;
    }
    const std::string block = body_.substr(parsed_, end - parsed_);
    parsed_ = end + 2;
    ServerSentEvent event;
    bool hasData = false;  // as in a browser, a block without data is no event
    std::size_t at = 0;
    while (at <= block.size()) {
      const std::size_t next = block.find('\n', at);
      const std::string line =
          block.substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next == std::string::npos ? block.size() + 1 : next + 1;
      auto value = [&](std::string_view name) { return line.substr(name.size() + 2); };
      if (line.rfind("id: ", 0) == 0) {
        event.id = value("id");
        lastEventID_ = event.id;
      } else if (line.rfind("event: ", 0) == 0) {
        event.event = value("event");
      } else if (line.rfind("data: ", 0) == 0) {
        event.data += (event.data.empty() ? "" : "\n") + value("data");
        hasData = true;
      } else {
        other_.push_back(line);
      }
    }
    if (hasData) {
      return event;
    }
  }
}

std::optional<ServerSentEvent> EventStreamClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto event = parseOne()) {
      return event;
    }
    if (Clock::now() >= deadline || !read(deadline)) {
      unchunk();
      return parseOne();
    }
    unchunk();
  }
}

std::vector<ServerSentEvent> EventStreamClient::Take(std::size_t count,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<ServerSentEvent> events;
  while (events.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto event = Next(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!event) {
      break;
    }
    events.push_back(std::move(*event));
  }
  return events;
}

bool EventStreamClient::EndsWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ended_ && Clock::now() < deadline) {
    read(deadline);
    unchunk();
  }
  return ended_ && fd_ >= 0;
}

void EventStreamClient::Record() const {
  ApiResponse exchange = head_;
  exchange.body = body_;
  RecordExchange("GET", "/api/v1/events", exchange);
}

}  // namespace kestrova::testing
