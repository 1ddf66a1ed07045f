// HMAC under one fixed key (RFC 2104). The key's inner and outer pads are
// hashed once, when the key is made; each MAC copies those two hash states
// and hashes only the message, with no allocation. A key is immutable after
// construction, so any number of threads sign with it at once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace kestrova::jwt::detail {

enum class HmacHash { SHA256, SHA384, SHA512 };

// A MAC's bytes: 32, 48 or 64 of them.
struct Mac {
  std::array<unsigned char, 64> bytes{};
  std::size_t size = 0;

  std::string_view View() const {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), size);
  }
};

class HmacKey {
 public:
  HmacKey(HmacHash hash, std::string_view key);

  Mac Sign(std::string_view data) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace kestrova::jwt::detail
