#include "internal/platform/router/real_ip.hpp"

#include <arpa/inet.h>

#include <string>

namespace kestrova::router {

namespace {

bool isIPAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) {
    return false;
  }
  // inet_pton needs a null-terminated string, which a view into a header does not promise.
  std::string copy(text);
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, copy.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

}  // namespace

std::string_view RealIPFromHeaders(const http::Headers& headers) {
  std::string_view ip = headers.Get("True-Client-IP");
  if (ip.empty()) {
    ip = headers.Get("X-Real-IP");
  }
  if (ip.empty()) {
    ip = headers.Get("X-Forwarded-For");
    // Without a comma, find gives npos and substr keeps the whole text; "a, b" gives "a".
    ip = ip.substr(0, ip.find(','));
  }
  return isIPAddress(ip) ? ip : std::string_view{};
}

http::Handler RealIP(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    if (std::string_view ip = RealIPFromHeaders(r.Header()); !ip.empty()) {
      r.SetRemoteAddr(std::string(ip));
    }
    return next(w, r);
  };
}

}  // namespace kestrova::router
