// The account endpoints: registration, log-in, token refresh, log-out and
// the caller's identity.
#pragma once

#include "internal/platform/http/handler.hpp"
#include "internal/platform/net/client_address.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/auth_service.hpp"

namespace kestrova::handlers {

class AuthHandler {
 public:
  // proxies: whose X-Forwarded-For names the client whose network log-in
  // attempts are counted under.
  AuthHandler(service::AuthService& authService, const net::TrustedProxies& proxies)
      : authService_(authService), proxies_(proxies) {}

  Task<void> Register(http::ResponseWriter& w, http::Request& r);
  Task<void> Login(http::ResponseWriter& w, http::Request& r);
  Task<void> RefreshToken(http::ResponseWriter& w, http::Request& r);
  Task<void> Logout(http::ResponseWriter& w, http::Request& r);
  // Echoes the access token's claims; touches neither service nor store.
  Task<void> Me(http::ResponseWriter& w, http::Request& r);

 private:
  service::AuthService& authService_;
  const net::TrustedProxies& proxies_;
};

AuthHandler NewAuthHandler(service::AuthService& authService, const net::TrustedProxies& proxies);

}  // namespace kestrova::handlers
