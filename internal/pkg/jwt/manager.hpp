// Issues and checks the service's bearer tokens: compact JSON Web Tokens
// signed with HMAC-SHA256 under one shared secret. The manager keeps no state
// beyond its settings; any number of requests use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/jwt/claims.hpp"
#include "internal/pkg/jwt/hmac.hpp"
#include "internal/platform/error.hpp"

namespace kestrova::jwt {

class Manager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // clock supplies "now" for issuing and checking; tests pass a fixed one.
  Manager(std::string secretKey, std::chrono::nanoseconds accessTokenDuration,
          std::chrono::nanoseconds refreshTokenDuration, Clock clock);

  // Claims user_id, email, exp, nbf, iat.
  Result<std::string> GenerateAccessToken(std::int64_t userID, std::string_view email) const;
  // As an access token, with the refresh lifetime and a random "jti".
  Result<std::string> GenerateRefreshToken(std::int64_t userID, std::string_view email) const;
  // The claims of a token signed with this secret that is in its validity
  // window; fails with "failed to parse token: <reason>" otherwise.
  Result<Claims> ValidateToken(std::string_view token) const;

  std::chrono::nanoseconds GetAccessTokenDuration() const { return accessTokenDuration_; }
  std::chrono::nanoseconds GetRefreshTokenDuration() const { return refreshTokenDuration_; }

 private:
  // 32 lowercase hexadecimal digits from 16 random bytes.
  Result<std::string> generateJTI() const;
  Result<std::string> generateToken(std::int64_t userID, std::string_view email,
                                    std::chrono::nanoseconds lifetime, std::string jti) const;
  Result<Claims> parseToken(std::string_view token) const;

  std::chrono::nanoseconds accessTokenDuration_;
  std::chrono::nanoseconds refreshTokenDuration_;
  Clock clock_;
  // The secret keyed once per HMAC method a token may name.
  detail::HmacKey hs256_;
  detail::HmacKey hs384_;
  detail::HmacKey hs512_;
};

// The production manager, on the system clock.
Manager NewManager(std::string secretKey, std::chrono::nanoseconds accessTokenDuration,
                   std::chrono::nanoseconds refreshTokenDuration);

}  // namespace kestrova::jwt
