#include "internal/platform/net/ip_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kestrova::net {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr int kV4MappedBits = 96;

}  // namespace

bool IPAddress::IsV4() const noexcept {
  return std::memcmp(bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

IPAddress IPAddress::Masked(int prefixBits) const noexcept {
  IPAddress out = *this;
  for (int i = 0; i < 16; ++i) {
    const int keep = prefixBits - i * 8;
    if (keep <= 0) {
      out.bytes[i] = 0;
    } else if (keep < 8) {
      out.bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - keep));
    }
  }
  return out;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  // The longest IPv6 text (with an embedded IPv4 tail) has 45 characters.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) {
    return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IPAddress out;
  if (inet_pton(AF_INET, buffer, out.bytes.data() + kV4MappedPrefix.size()) == 1) {
    std::memcpy(out.bytes.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    return out;
  }
  if (inet_pton(AF_INET6, buffer, out.bytes.data()) == 1) {
    return out;
  }
  return std::nullopt;
}

std::optional<IPAddress> ParseEndpointAddress(std::string_view endpoint) {
  if (endpoint.starts_with('[')) {
    const std::size_t close = endpoint.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    return ParseIP(endpoint.substr(1, close - 1));
  }
  // One colon: IPv4 with a port; more: a bare IPv6 address.
  const std::size_t colon = endpoint.find(':');
  if (colon != std::string_view::npos && endpoint.find(':', colon + 1) == std::string_view::npos) {
    return ParseIP(endpoint.substr(0, colon));
  }
  return ParseIP(endpoint);
}

bool IPRange::Contains(const IPAddress& address) const noexcept {
  return address.Masked(prefixBits) == base;
}

std::optional<IPRange> ParseRange(std::string_view text) {
  const std::size_t slash = text.find('/');
  auto address = ParseIP(text.substr(0, slash));
  if (!address) {
    return std::nullopt;
  }
  // The family is the text's: "::ffff:10.0.0.0/104" is an IPv6 range.
  const bool v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  const int familyBits = v6 ? 128 : 32;
  int bits = familyBits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits[0] < '0' || digits[0] > '9') {
      return std::nullopt;
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (ec != std::errc() || end != digits.data() + digits.size() || bits > familyBits) {
      return std::nullopt;
    }
  }
  const int prefixBits = v6 ? bits : kV4MappedBits + bits;
  return IPRange{.base = address->Masked(prefixBits), .prefixBits = prefixBits};
}

}  // namespace kestrova::net
