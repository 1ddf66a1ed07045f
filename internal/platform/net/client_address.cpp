#include "internal/platform/net/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace kestrova::net {

namespace {

constexpr int kIPv6SubscriberBits = 64;

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The client named by one field value of X-Forwarded-For, walking it from
// the right; `found` tells whether an untrusted entry ended the walk.
struct Walk {
  std::optional<IPAddress> leftmost;  // the last entry read
  bool malformed = false;
  bool found = false;
};

void walkField(std::string_view field, const TrustedProxies& proxies, Walk& walk) {
  while (!walk.found && !walk.malformed) {
    const std::size_t comma = field.rfind(',');
    const std::string_view entry =
        trimBlanks(comma == std::string_view::npos ? field : field.substr(comma + 1));
    auto address = ParseIP(entry);
    if (!address) {
      walk.malformed = true;
      return;
    }
    walk.leftmost = address;
    walk.found = !proxies.Trusts(*address);
    if (comma == std::string_view::npos) {
      return;
    }
    field = field.substr(0, comma);
  }
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  out.ranges_.reserve(entries.size());
  for (const std::string& entry : entries) {
    auto range = ParseRange(entry);
    if (!range) {
      return Fail("TRUSTED_PROXIES: \"" + entry + "\" is neither an IP address nor a CIDR range");
    }
    out.ranges_.push_back(*range);
  }
  return out;
}

bool TrustedProxies::Trusts(const IPAddress& address) const noexcept {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const IPRange& range) { return range.Contains(address); });
}

std::optional<IPAddress> ClientAddress(std::string_view peerEndpoint, const http::Headers& headers,
                                       const TrustedProxies& proxies) {
  const auto peer = ParseEndpointAddress(peerEndpoint);
  if (!peer || !proxies.Trusts(*peer)) {
    return peer;
  }
  // Several X-Forwarded-For fields read as one list in their order: the
  // right-most field holds the nearest hops.
  const auto& entries = headers.Entries();
  Walk walk;
  bool present = false;
  for (auto it = entries.rbegin(); it != entries.rend() && !walk.found && !walk.malformed; ++it) {
    if (it->first == "X-Forwarded-For") {
      present = true;
      walkField(it->second, proxies, walk);
    }
  }
  if (!present || walk.malformed) {
    return peer;
  }
  return walk.leftmost;
}

IPAddress ClientKey(const IPAddress& address) noexcept {
  return address.IsV4() ? address : address.Masked(kIPv6SubscriberBits);
}

std::string ClientNetwork(const IPAddress& address) {
  constexpr int kIPv4NetworkBits = 96 + 24;
  char text[INET6_ADDRSTRLEN];
  if (address.IsV4()) {
    const IPAddress network = address.Masked(kIPv4NetworkBits);
    inet_ntop(AF_INET, network.bytes.data() + 12, text, sizeof text);
    return std::string(text) + "/24";
  }
  const IPAddress network = address.Masked(kIPv6SubscriberBits);
  inet_ntop(AF_INET6, network.bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace kestrova::net
