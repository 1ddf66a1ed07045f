// The payload of a bearer token: the caller's user ID and e-mail plus the
// registered claims, written in this order and each left out when empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace kestrova::json {
class Writer;
}

namespace kestrova::jwt {

// A NumericDate: whole seconds since 1970-01-01T00:00:00Z.
using NumericDate = std::chrono::sys_seconds;

struct Claims {
  std::int64_t UserID = 0;               // "user_id"
  std::string Email;                     // "email"
  std::string Issuer;                    // "iss"
  std::string Subject;                   // "sub"
  std::vector<std::string> Audience;     // "aud"
  std::optional<NumericDate> ExpiresAt;  // "exp"
  std::optional<NumericDate> NotBefore;  // "nbf"
  std::optional<NumericDate> IssuedAt;   // "iat"
  std::string ID;                        // "jti"

  void WriteJSON(json::Writer& w) const;
};

namespace detail {

// Reads a payload JSON text. Like the service's body decoding, a key matches
// its field exactly or else ignoring letter case, unknown keys are ignored and
// null leaves a field empty; "user_id" must be an integer, the dates numbers
// (a fraction is cut down to the second), "aud" a text or a list of texts.
Result<Claims> DecodeClaims(std::string_view payload);

}  // namespace detail

}  // namespace kestrova::jwt
