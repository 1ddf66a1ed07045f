#include "internal/api/handlers/auth.hpp"

#include <cstdint>
#include <string>

#include "internal/api/handlers/bodies.hpp"
#include "internal/api/handlers/helpers.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/throttle.hpp"
#include "internal/platform/throttle/observer.hpp"

namespace kestrova::handlers {

AuthHandler NewAuthHandler(service::AuthService& authService, const net::TrustedProxies& proxies) {
  return AuthHandler(authService, proxies);
}

Task<void> AuthHandler::Register(http::ResponseWriter& w, http::Request& r) {
  service::RegisterRequest req;
  if (!co_await decodeBody(w, r, req)) {
    co_return;
  }
  auto response = co_await authService_.Register(r.Ctx(), req);
  if (!response) {
    respondError(w, 400, response.error().message());
    co_return;
  }
  respondJSON(w, 201, *response);
}

Task<void> AuthHandler::Login(http::ResponseWriter& w, http::Request& r) {
  service::LoginRequest req;
  if (!co_await decodeBody(w, r, req)) {
    co_return;
  }
  // The attempt is counted, or refused while its e-mail and network wait
  // after repeated failures, before the password is checked. A peer that is
  // no IP address counts under the unspecified one.
  const std::string network = net::ClientNetwork(
      net::ClientAddress(r.PeerAddr(), r.Header(), proxies_).value_or(net::IPAddress{}));
  if (const std::int64_t wait = co_await authService_.TakeLoginAttempt(r.Ctx(), req.Email, network);
      wait > 0) {
    throttle::NoteRefused(r.Route(), throttle::Reason::kLoginFailures);
    middleware::TooManyRequests(w, wait);
    co_return;
  }
  auto response = co_await authService_.Login(r.Ctx(), req, network);
  if (!response) {
    respondError(w, 401, response.error().message());
    co_return;
  }
  respondJSON(w, 200, *response);
}

Task<void> AuthHandler::RefreshToken(http::ResponseWriter& w, http::Request& r) {
  refreshRequest req;
  if (!co_await decodeBody(w, r, req)) {
    co_return;
  }
  // An empty token gets its 400 here, before the service is called; the 401 below covers the
  // tokens the service turns down.
  if (req.RefreshToken.empty()) {
    respondError(w, 400, "refresh_token is required");
    co_return;
  }
  auto response = co_await authService_.RefreshTokens(r.Ctx(), req.RefreshToken);
  if (!response) {
    respondError(w, 401, response.error().message());
    co_return;
  }
  respondJSON(w, 200, *response);
}

Task<void> AuthHandler::Logout(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  if (!co_await authService_.Logout(r.Ctx(), *userID)) {
    respondError(w, 500, "failed to logout");
    co_return;
  }
  respondJSON(w, 200, json::Object{{"message", "logged out successfully"}});
}

Task<void> AuthHandler::Me(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  // A context without an email gives an empty string, not an error: the user ID alone decides
  // between 200 and 401.
  std::string email = middleware::GetUserEmailFromContext(r.Ctx()).value_or("");
  respondJSON(w, 200, json::Object{{"email", std::move(email)}, {"id", *userID}});
}

}  // namespace kestrova::handlers
