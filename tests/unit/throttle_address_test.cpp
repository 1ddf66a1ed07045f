// Which address a request is limited under: address and range parsing, the
// trusted-proxy walk of X-Forwarded-For, and the per-client key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/net/client_address.hpp"

namespace kestrova::net {
namespace {

std::string text(const std::optional<IPAddress>& address) {
  if (!address) {
    return "none";
  }
  std::string out;
  for (std::size_t i = 0; i < 16; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%s%02x%02x", i == 0 ? "" : ":", address->bytes[i],
                  address->bytes[i + 1]);
    out += group;
  }
  return out;
}

IPAddress ip(const char* literal) {
  auto address = ParseIP(literal);
  if (!address) {
    throw std::invalid_argument(literal);
  }
  return *address;
}

TEST(ClientAddressParsing, AddressesAndEndpoints) {
  struct Case {
    std::string input;
    bool endpoint;
    std::string want;  // "none": refused
  } cases[] = {
      {"192.0.2.7", false, "0000:0000:0000:0000:0000:ffff:c000:0207"},
      {"::ffff:192.0.2.7", false, "0000:0000:0000:0000:0000:ffff:c000:0207"},
      {"2001:db8::1", false, "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"", false, "none"},
      {" 192.0.2.7", false, "none"},
      {"192.0.2.7:80", false, "none"},
      {"192.0.2", false, "none"},
      {"[2001:db8::1]", false, "none"},
      {"2001:db8::1%eth0", false, "none"},
      {"unknown", false, "none"},
      {std::string(100, '1'), false, "none"},
      {"192.0.2.7:5000", true, "0000:0000:0000:0000:0000:ffff:c000:0207"},
      {"[2001:db8::1]:443", true, "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"2001:db8::1", true, "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"[2001:db8::1", true, "none"},
      {"", true, "none"},
  };
  for (const auto& c : cases) {
    const auto got = c.endpoint ? ParseEndpointAddress(c.input) : ParseIP(c.input);
    EXPECT_EQ(text(got), c.want) << c.input;
  }
}

TEST(ClientAddressParsing, RangesAndTheirMembers) {
  struct Case {
    std::string range;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  } cases[] = {
      {"10.0.0.0/8", {"10.0.0.1", "10.255.255.255"}, {"11.0.0.0", "::a00:1", "2001:db8::1"}},
      {"10.1.2.3/8", {"10.200.0.1"}, {"9.255.255.255"}},
      {"192.0.2.7", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.8"}},
      {"0.0.0.0/0", {"1.2.3.4"}, {"2001:db8::1"}},
      {"2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1", "10.0.0.1"}},
      {"::1", {"::1"}, {"::2", "127.0.0.1"}},
      {"::ffff:10.0.0.0/104", {"10.9.9.9"}, {"11.0.0.1"}},
  };
  for (const auto& c : cases) {
    const auto range = ParseRange(c.range);
    ASSERT_TRUE(range) << c.range;
    for (const auto& member : c.inside) {
      EXPECT_TRUE(range->Contains(ip(member.c_str()))) << c.range << " " << member;
    }
    for (const auto& other : c.outside) {
      EXPECT_FALSE(range->Contains(ip(other.c_str()))) << c.range << " " << other;
    }
  }
  for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/+8", "10.0.0.0/ 8",
                          "10.0.0.0/8/8", "10.0.0.0/08x", "proxy.internal", "10.0.0.0-10.0.0.9"}) {
    EXPECT_FALSE(ParseRange(bad)) << bad;
  }
}

TEST(ClientAddressParsing, TrustedProxiesNameTheEntryThatDoesNotParse) {
  auto good = TrustedProxies::Parse({"10.0.0.0/8", "2001:db8::/32", "192.0.2.1"});
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->Trusts(ip("10.2.3.4")));
  EXPECT_TRUE(good->Trusts(ip("192.0.2.1")));
  EXPECT_FALSE(good->Trusts(ip("192.0.2.2")));

  auto bad = TrustedProxies::Parse({"10.0.0.0/8", "10.0.0.0/40"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "TRUSTED_PROXIES: \"10.0.0.0/40\" is neither an IP address nor a CIDR range");
}

TEST(ClientAddressResolution, ForwardedForIsReadOnlyFromTrustedPeers) {
  const auto proxies = *TrustedProxies::Parse({"10.0.0.0/8", "fd00::/8"});
  struct Case {
    std::string name;
    std::string peer;
    std::vector<std::string> forwardedFor;  // one header field each
    std::string want;
  } cases[] = {
      {"untrusted peer: its header is ignored",
       "198.51.100.9:4000",
       {"203.0.113.5"},
       "198.51.100.9"},
      {"trusted peer without the header", "10.0.0.2:4000", {}, "10.0.0.2"},
      {"trusted peer names the client", "10.0.0.2:4000", {"203.0.113.5"}, "203.0.113.5"},
      {"spoofed left-hand entries are skipped",
       "10.0.0.2:4000",
       {"1.1.1.1, 2.2.2.2, 203.0.113.5"},
       "203.0.113.5"},
      {"a chain of trusted proxies is walked",
       "10.0.0.2:4000",
       {"1.1.1.1, 203.0.113.5, 10.9.9.9,10.0.0.7"},
       "203.0.113.5"},
      {"several fields read as one list",
       "10.0.0.2:4000",
       {"1.1.1.1, 203.0.113.5", "10.3.3.3"},
       "203.0.113.5"},
      {"garbage left of the client is never read",
       "10.0.0.2:4000",
       {"<script>, 203.0.113.5"},
       "203.0.113.5"},
      {"malformed entry before the client: the peer",
       "10.0.0.2:4000",
       {"203.0.113.5, not-an-ip"},
       "10.0.0.2"},
      {"an entry with a port is malformed", "10.0.0.2:4000", {"203.0.113.5:8080"}, "10.0.0.2"},
      {"an empty entry is malformed", "10.0.0.2:4000", {"203.0.113.5, "}, "10.0.0.2"},
      {"an empty field is malformed", "10.0.0.2:4000", {""}, "10.0.0.2"},
      {"every entry trusted: the left-most", "10.0.0.2:4000", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
      {"IPv6 proxy and client", "[fd00::1]:4000", {"2001:db8:1:2::77"}, "2001:db8:1:2::77"},
      {"IPv4 client behind an IPv6 proxy", "[fd00::1]:4000", {"203.0.113.5"}, "203.0.113.5"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    headers.Add("X-Real-IP", "9.9.9.9");
    for (const auto& field : c.forwardedFor) {
      headers.Add("x-forwarded-for", field);
    }
    EXPECT_EQ(text(ClientAddress(c.peer, headers, proxies)), text(ip(c.want.c_str()))) << c.name;
  }
  http::Headers none;
  EXPECT_FALSE(ClientAddress("", none, proxies)) << "a peer that is no address";
  EXPECT_EQ(text(ClientAddress("10.0.0.2:1", none, TrustedProxies())), text(ip("10.0.0.2")))
      << "nobody is trusted by default";
}

TEST(ClientAddressResolution, IPv6ClientsShareTheirSlash64) {
  EXPECT_EQ(ClientKey(ip("2001:db8:1:2:aaaa::1")), ClientKey(ip("2001:db8:1:2:bbbb::2")));
  EXPECT_NE(ClientKey(ip("2001:db8:1:2::1")), ClientKey(ip("2001:db8:1:3::1")));
  // IPv4 (also written in its mapped form) is keyed by the whole address, not
  // by the /64 that every IPv4 address shares.
  EXPECT_NE(ClientKey(ip("192.0.2.7")), ClientKey(ip("192.0.2.8")));
  EXPECT_EQ(ClientKey(ip("::ffff:192.0.2.7")), ClientKey(ip("192.0.2.7")));
}

TEST(ClientNetwork, IsTheSlash24OrTheSlash64AsCidrText) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.0/24"},
      {"::ffff:198.51.100.255", "198.51.100.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const auto& [address, network] : cases) {
    EXPECT_EQ(ClientNetwork(ip(address)), network) << address;
  }
}

}  // namespace
}  // namespace kestrova::net
