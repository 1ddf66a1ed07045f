// The service's one HTTP handler: the middleware chain, /health and the
// route table under /api/v1.
#pragma once

#include <memory>
#include <optional>

#include "internal/api/handlers/account.hpp"
#include "internal/api/handlers/account_mail.hpp"
#include "internal/api/handlers/auth.hpp"
#include "internal/api/handlers/events.hpp"
#include "internal/api/handlers/requests.hpp"
#include "internal/api/handlers/users.hpp"
#include "internal/config/config.hpp"
#include "internal/pkg/jwt/manager.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/router/router.hpp"
#include "internal/platform/task.hpp"
#include "internal/platform/throttle/client_limiter.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/request_service.hpp"
#include "internal/service/user_service.hpp"

namespace kestrova::api {

// The account mail routes (address verification, password reset) and the
// rule that unverified accounts may neither ask for help nor offer it.
struct AccountMailRoutes {
  service::EmailVerificationService& verification;
  service::PasswordResetService& reset;
  bool requireVerifiedEmail = false;
};

// What the account routes (deletion and export) act through.
struct AccountServices {
  service::AccountErasureService& erasure;
  service::AccountExportService& exporter;
};

class Server {
 public:
  // Passes the request to the router unchanged.
  Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

 private:
  friend std::unique_ptr<Server> NewServer(
      const config::Config& cfg, service::AuthService& authService,
      service::UserService& userService, service::RequestService& requestService,
      const jwt::Manager& jwtManager, service::EventHub* eventHub,
      const AccountMailRoutes* accountMail, const AccountServices* accounts);
  Server(const config::Config& cfg, service::AuthService& authService,
         service::UserService& userService, service::RequestService& requestService,
         const jwt::Manager& jwtManager, service::EventHub* eventHub,
         const AccountMailRoutes* accountMail, const AccountServices* accounts);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void setupRoutes();

  router::Router router;
  // The buckets of the account routes' clients; none unless throttling is on.
  std::unique_ptr<throttle::ClientLimiter> limiter;
  handlers::AuthHandler authHandler;
  handlers::UserHandler userHandler;
  handlers::RequestHandler requestHandler;
  // GET /events, when the instance follows the events table.
  std::optional<handlers::EventsHandler> eventsHandler;
  // The account mail routes, when the server has them.
  std::optional<handlers::AccountMailHandler> accountMailHandler;
  std::optional<AccountMailRoutes> accountMail;
  // POST /users/me/delete and GET /users/me/export, when given their services.
  std::unique_ptr<handlers::AccountHandler> accountHandler;
  const jwt::Manager& jwtManager;
  service::UserService& userService;
  const config::Config& config;
};

// Builds the server with its handlers, routes and middleware installed; the
// server refers to its arguments, which outlive it. Without an event hub
// there is no GET /events; without accountMail none of the account mail
// routes; without account services, no account deletion or export.
std::unique_ptr<Server> NewServer(const config::Config& cfg, service::AuthService& authService,
                                  service::UserService& userService,
                                  service::RequestService& requestService,
                                  const jwt::Manager& jwtManager,
                                  service::EventHub* eventHub = nullptr,
                                  const AccountMailRoutes* accountMail = nullptr,
                                  const AccountServices* accounts = nullptr);

}  // namespace kestrova::api
