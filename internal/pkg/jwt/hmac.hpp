// HMAC under one fixed key, keyed once and shared by all threads: each
// signature copies the keyed state instead of redoing the key schedule.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::jwt::detail {

class HmacKey {
 public:
  // digest is an OpenSSL digest name: "SHA256", "SHA384" or "SHA512".
  HmacKey(std::string_view digest, std::string_view key);

  // The MAC of data; nullopt when OpenSSL fails.
  std::optional<std::string> Sign(std::string_view data) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace kestrova::jwt::detail
