// Who a request comes from, for limits kept per client: the socket's peer,
// unless that peer is a trusted proxy; then the right-most address of
// X-Forwarded-For that is not itself a trusted proxy. Entries left of it
// were written by whoever the proxies took the request from, so they are
// never read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/net/ip_address.hpp"

namespace kestrova::net {

class TrustedProxies {
 public:
  // Each entry an address or a CIDR range, IPv4 or IPv6; the first that does
  // not parse fails with a message naming it.
  static Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool Trusts(const IPAddress& address) const noexcept;
  bool Empty() const noexcept { return ranges_.empty(); }

 private:
  std::vector<IPRange> ranges_;
};

// The client's address. peerEndpoint is the socket's peer ("ip:port"). A
// malformed X-Forwarded-For (an entry that is no address before an untrusted
// one is found) yields the peer; when every entry is a trusted proxy, the
// left-most one. Empty when the peer itself is no address.
std::optional<IPAddress> ClientAddress(std::string_view peerEndpoint, const http::Headers& headers,
                                       const TrustedProxies& proxies);

// The key a per-client limit is kept under: an IPv4 address as it is, an
// IPv6 address by its /64 (one subscriber's network is given a /64 at least).
IPAddress ClientKey(const IPAddress& address) noexcept;

// The client's network as CIDR text, for counts kept per network: an IPv4
// address by its /24 ("192.0.2.0/24"), an IPv6 address by its /64
// ("2001:db8:1:2::/64").
std::string ClientNetwork(const IPAddress& address);

}  // namespace kestrova::net
