#include "internal/api/middleware/auth.hpp"

#include <utility>

#include "internal/platform/json/writer.hpp"

namespace kestrova::middleware {

void JSONError(http::ResponseWriter& w, std::string_view message, int statusCode) {
  std::string body;
  json::Writer writer(body);
  json::Write(writer, ErrorResponse{.Error = std::string(message)});
  body += '\n';
  // The header is set before the status and the status before the body, the order in which HTTP
  // sends them.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(statusCode);
  w.Write(body);
}

http::Middleware AuthMiddleware(const jwt::Manager& jwtManager) {
  return [&jwtManager](http::Handler next) -> http::Handler {
    return [&jwtManager, next = std::move(next)](http::ResponseWriter& w,
                                                 http::Request& r) -> Task<void> {
      std::string_view header = r.Header().Get("Authorization");
      if (header.empty()) {
        JSONError(w, "authorization header required", 401);
        return http::Answered();
      }
      const auto space = header.find(' ');
      if (space == std::string_view::npos || header.substr(0, space) != "Bearer") {
        JSONError(w, "invalid authorization header format", 401);
        return http::Answered();
      }
      auto claims = jwtManager.ValidateToken(header.substr(space + 1));
      // Only refresh tokens carry a token ID; they must not open the API.
      if (!claims || !claims->ID.empty()) {
        JSONError(w, "invalid or expired token", 401);
        return http::Answered();
      }
      r.SetContext(
          r.Ctx().WithValues(UserIDKey, claims->UserID, UserEmailKey, std::move(claims->Email)));
      return next(w, r);
    };
  };
}

std::optional<std::int64_t> GetUserIDFromContext(const Context& ctx) {
  const ContextValue* value = ctx.Value(UserIDKey);
  // A missing value and one of another type both count as no caller; without the type check
  // std::get would throw.
  if (value == nullptr || !std::holds_alternative<std::int64_t>(*value)) {
    return std::nullopt;
  }
  return std::get<std::int64_t>(*value);
}

std::optional<std::string> GetUserEmailFromContext(const Context& ctx) {
  const ContextValue* value = ctx.Value(UserEmailKey);
  if (value == nullptr || !std::holds_alternative<std::string>(*value)) {
    return std::nullopt;
  }
  return std::get<std::string>(*value);
}

}  // namespace kestrova::middleware
