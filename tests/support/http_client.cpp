#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <stdexcept>
#include <utility>

namespace kestrova::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

RawClient::RawClient(std::uint16_t port, std::string_view source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    throw std::runtime_error("socket failed");
  }
  if (!source.empty()) {
    sockaddr_in from = loopback(0);
    const std::string text(source);
    if (::inet_pton(AF_INET, text.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect from " + text);
    }
  }
  sockaddr_in addr = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_) {
    return false;
  }
  for (;;) {
    // Recomputed on each round, so a call interrupted by a signal does not restart the full wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero is end of stream, a negative value an error such as a reset; both count as closed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::string RawClient::ReadResponse(bool bodyless, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) {
      return std::exchange(buffered_, {});
    }
  }
  std::size_t headerEnd = end + 4;
  std::string head = lower(std::string_view(buffered_).substr(0, headerEnd));
  std::size_t length = 0;
  int status = std::atoi(head.c_str() + 9);
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos && !bodyless) {
    // A streamed answer: its chunks joined, after the header block as it came.
    std::string body;
    std::size_t at = headerEnd;
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buffered_.find("\r\n", at)) == std::string::npos) {
        if (!fill(deadline)) {
          return std::exchange(buffered_, {});
        }
      }
      const std::size_t size = std::stoul(buffered_.substr(at, lineEnd - at), nullptr, 16);
      while (buffered_.size() < lineEnd + 2 + size + 2) {
        if (!fill(deadline)) {
          return std::exchange(buffered_, {});
        }
      }
      body.append(buffered_, lineEnd + 2, size);
      at = lineEnd + 2 + size + 2;
      if (size == 0) {
        break;
      }
    }
    std::string response = buffered_.substr(0, headerEnd) + body;
    buffered_.erase(0, at);
    return response;
  }
  if (auto pos = head.find("\r\ncontent-length:"); pos != std::string::npos && !bodyless &&
                                                   status / 100 != 1 && status != 204 &&
                                                   status != 304) {
    length = std::stoul(head.substr(pos + 17));
  }
  while (buffered_.size() < headerEnd + length) {
    if (!fill(deadline)) {
      return std::exchange(buffered_, {});
    }
  }
  std::string response = buffered_.substr(0, headerEnd + length);
  buffered_.erase(0, headerEnd + length);
  return response;
}

std::string RawClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // fill also returns false on a close, so only false with closed_ still unset means the time
    // ran out.
    if (!fill(deadline) && !closed_) {
      throw std::runtime_error("the server did not close the connection in time");
    }
  }
  return std::exchange(buffered_, {});
}

bool RawClient::ClosedWithoutData(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes buffered earlier are not counted; only growth after this point makes the result false.
  std::size_t before = buffered_.size();
  while (!closed_) {
    if (!fill(deadline) && !closed_) {
      return false;
    }
  }
  return buffered_.size() == before;
}

std::uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 makes the kernel pick a free port, which getsockname then writes back into
  // addr.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string MaskDate(std::string response) {
  // A date in another form does not match and stays in the text, so an exact comparison also
  // checks the format.
  static const std::regex date(
      "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(response, date, "\r\nDate: <date>\r\n");
}

}  // namespace kestrova::testing
