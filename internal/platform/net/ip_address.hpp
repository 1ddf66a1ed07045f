// IP addresses and ranges as the service compares them: an IPv4 address is
// held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so one 16-byte value
// and one prefix length cover both families.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrova::net {

struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};

  // True for an IPv4 address (also one written in IPv4-mapped IPv6 form).
  bool IsV4() const noexcept;
  // The address with every bit after the first prefixBits cleared.
  IPAddress Masked(int prefixBits) const noexcept;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// A dotted IPv4 address or an IPv6 address, nothing around it (no brackets,
// port, zone or blanks).
std::optional<IPAddress> ParseIP(std::string_view text);

// The address of an endpoint's text: "1.2.3.4:80", "[2001:db8::1]:80", or a
// bare address.
std::optional<IPAddress> ParseEndpointAddress(std::string_view endpoint);

// An address and a prefix length, counted over the 128 bits of the held form
// (an IPv4 /8 is held as /104).
struct IPRange {
  IPAddress base;  // host bits cleared
  int prefixBits = 128;

  bool Contains(const IPAddress& address) const noexcept;
};

// "10.0.0.0/8", "2001:db8::/32", or a single address ("192.0.2.7", "::1").
// Host bits after the prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8).
std::optional<IPRange> ParseRange(std::string_view text);

}  // namespace kestrova::net
