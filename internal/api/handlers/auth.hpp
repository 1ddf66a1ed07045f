// The account endpoints: registration, log-in, token refresh, log-out and
// the caller's identity.
#pragma once

#include "internal/platform/http/handler.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/auth_service.hpp"

namespace kestrova::handlers {

class AuthHandler {
 public:
  explicit AuthHandler(service::AuthService& authService) : authService_(authService) {}

  Task<void> Register(http::ResponseWriter& w, http::Request& r);
  Task<void> Login(http::ResponseWriter& w, http::Request& r);
  Task<void> RefreshToken(http::ResponseWriter& w, http::Request& r);
  Task<void> Logout(http::ResponseWriter& w, http::Request& r);
  // Echoes the access token's claims; touches neither service nor store.
  Task<void> Me(http::ResponseWriter& w, http::Request& r);

 private:
  service::AuthService& authService_;
};

AuthHandler NewAuthHandler(service::AuthService& authService);

}  // namespace kestrova::handlers
