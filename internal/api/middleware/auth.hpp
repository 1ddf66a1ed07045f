// The authentication guard: admits a request only with a valid bearer access
// token and records the caller in the request context for the handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/jwt/manager.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/record.hpp"

namespace kestrova::middleware {

// Keys of this package's own type: a value stored under the plain text
// "user_id" is not found by the accessors below.
constexpr ContextKey contextKey(std::string_view name) {
  return ContextKey{"middleware.contextKey", name};
}

inline constexpr ContextKey UserIDKey = contextKey("user_id");
inline constexpr ContextKey UserEmailKey = contextKey("user_email");

// The error envelope {"error": message} of the guards and the handlers.
struct ErrorResponse {
  std::string Error;

  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(ErrorResponse, Error, "error")};
  }
};

// Writes the error envelope with "Content-Type: application/json" and statusCode.
void JSONError(http::ResponseWriter& w, std::string_view message, int statusCode);

// Requires "Authorization: Bearer <token>" with a token the manager accepts,
// then stores "user_id" and "user_email" from its claims. Refresh tokens (they
// carry a token ID) are refused: they are redeemed at /auth/refresh only.
http::Middleware AuthMiddleware(const jwt::Manager& jwtManager);

// The caller's ID, when a 64-bit integer is stored under "user_id".
std::optional<std::int64_t> GetUserIDFromContext(const Context& ctx);

// The caller's e-mail, when a text is stored under "user_email".
std::optional<std::string> GetUserEmailFromContext(const Context& ctx);

}  // namespace kestrova::middleware
