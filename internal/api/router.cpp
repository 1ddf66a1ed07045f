#include "internal/api/router.hpp"

#include <utility>

#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/common.hpp"
#include "internal/api/middleware/rbac.hpp"
#include "internal/api/middleware/throttle.hpp"
#include "internal/api/middleware/verified_email.hpp"
#include "internal/platform/router/real_ip.hpp"
#include "internal/platform/router/request_id.hpp"

namespace kestrova::api {

namespace {

// A route handler calling op of a handler object that lives as long as the server.
template <class H, class Op>
http::Handler bind(H& handler, Op op) {
  // The lambda captures the handler by reference and the member pointer by value. It is no
  // coroutine itself: it returns the method's task, so nothing of the lambda is needed while that
  // task runs.
  return [&handler, op](http::ResponseWriter& w, http::Request& r) { return (handler.*op)(w, r); };
}

}  // namespace

Server::Server(const config::Config& cfg, service::AuthService& authService,
               service::UserService& userService, service::RequestService& requestService,
               const jwt::Manager& jwtManager, service::EventHub* eventHub,
               const AccountMailRoutes* accountMail, const AccountServices* accounts)
    : authHandler(handlers::NewAuthHandler(authService, cfg.TrustedProxies)),
      userHandler(handlers::NewUserHandler(userService)),
      requestHandler(handlers::NewRequestHandler(requestService)),
      jwtManager(jwtManager),
      userService(userService),
      config(cfg) {
  if (cfg.RateLimitEnabled) {
    limiter = std::make_unique<throttle::ClientLimiter>(
        throttle::BucketPolicy::PerMinute(cfg.RateLimitRequestsPerMinute, cfg.RateLimitBurst),
        static_cast<std::size_t>(cfg.RateLimitMaxClients));
  }
  if (eventHub != nullptr) {
    eventsHandler.emplace(*eventHub, jwtManager,
                          handlers::EventsOptions{.heartbeat = cfg.EventsHeartbeat});
  }
  if (accountMail != nullptr) {
    this->accountMail.emplace(*accountMail);
    accountMailHandler.emplace(accountMail->verification, accountMail->reset);
  }
  if (accounts != nullptr) {
    accountHandler =
        std::make_unique<handlers::AccountHandler>(accounts->erasure, accounts->exporter);
  }
}

std::unique_ptr<Server> NewServer(const config::Config& cfg, service::AuthService& authService,
                                  service::UserService& userService,
                                  service::RequestService& requestService,
                                  const jwt::Manager& jwtManager, service::EventHub* eventHub,
                                  const AccountMailRoutes* accountMail,
                                  const AccountServices* accounts) {
  std::unique_ptr<Server> server(new Server(cfg, authService, userService, requestService,
                                            jwtManager, eventHub, accountMail, accounts));
  server->setupRoutes();
  return server;
}

Task<void> Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) const {
  return router.ServeHTTP(w, r);
}

void Server::setupRoutes() {
  router.Use(router::RequestID);
  router.Use(router::RealIP);
  router.Use(middleware::Logger);
  router.Use(middleware::Recovery);
  router.Use(middleware::CORS(config.CORSAllowedOrigins));

  router.Handle("GET", "/health", [](http::ResponseWriter& w, http::Request&) -> Task<void> {
    w.WriteHeader(200);
    w.Write("OK");
    co_return;
  });

  router::Group api = router.Mount("/api/v1");
  auto& auth = authHandler;
  auto& users = userHandler;
  auto& requests = requestHandler;
  using handlers::AuthHandler;
  using handlers::RequestHandler;
  using handlers::UserHandler;

  // The public routes; the three that take credentials are throttled per
  // client when throttling is on.
  router::Group accountGroup = api.NewGroup();
  if (limiter) {
    accountGroup.Use(middleware::RateLimit(*limiter, config.TrustedProxies));
  }
  accountGroup.Handle("POST", "/auth/register", bind(auth, &AuthHandler::Register));
  accountGroup.Handle("POST", "/auth/login", bind(auth, &AuthHandler::Login));
  accountGroup.Handle("POST", "/auth/refresh", bind(auth, &AuthHandler::RefreshToken));
  if (accountMailHandler) {
    using handlers::AccountMailHandler;
    auto& mail = *accountMailHandler;
    accountGroup.Handle("POST", "/auth/verify-email", bind(mail, &AccountMailHandler::VerifyEmail));
    accountGroup.Handle("POST", "/auth/forgot-password",
                        bind(mail, &AccountMailHandler::ForgotPassword));
    accountGroup.Handle("POST", "/auth/reset-password",
                        bind(mail, &AccountMailHandler::ResetPassword));
  }
  router::Group publicGroup = api.NewGroup();
  publicGroup.Handle("GET", "/request-types", bind(requests, &RequestHandler::ListRequestTypes));

  router::Group authenticated = api.NewGroup();
  authenticated.Use(middleware::AuthMiddleware(jwtManager));
  authenticated.Handle("GET", "/auth/me", bind(auth, &AuthHandler::Me));
  authenticated.Handle("POST", "/auth/logout", bind(auth, &AuthHandler::Logout));
  if (accountMailHandler) {
    authenticated.Handle(
        "POST", "/auth/verify-email/resend",
        bind(*accountMailHandler, &handlers::AccountMailHandler::ResendVerification));
  }
  // Asking for help and offering it, for verified addresses only when the
  // service requires them.
  auto verifiedOnly = [this](http::Handler handler) {
    if (!accountMail || !accountMail->requireVerifiedEmail) {
      return handler;
    }
    return middleware::RequireVerifiedEmail(accountMail->verification)(std::move(handler));
  };
  authenticated.Handle("GET", "/users/me", bind(users, &UserHandler::GetMyProfile));
  authenticated.Handle("PATCH", "/users/me", bind(users, &UserHandler::UpdateProfile));
  authenticated.Handle("POST", "/users/me/location", bind(users, &UserHandler::UpdateLocation));
  authenticated.Handle("GET", "/users/me/roles", bind(users, &UserHandler::GetMyRoles));
  authenticated.Handle("GET", "/users/me/permissions", bind(users, &UserHandler::GetMyPermissions));
  authenticated.Handle("GET", "/users/{id}", bind(users, &UserHandler::GetProfile));
  if (accountHandler) {
    using handlers::AccountHandler;
    authenticated.Handle("POST", "/users/me/delete",
                         bind(*accountHandler, &AccountHandler::DeleteAccount));
    authenticated.Handle("GET", "/users/me/export",
                         bind(*accountHandler, &AccountHandler::ExportData));
  }
  authenticated.Handle("POST", "/requests",
                       verifiedOnly(bind(requests, &RequestHandler::CreateRequest)));
  authenticated.Handle("GET", "/requests/my", bind(requests, &RequestHandler::GetMyRequests));
  authenticated.Handle("GET", "/requests/nearby",
                       bind(requests, &RequestHandler::FindNearbyRequests));
  authenticated.Handle("GET", "/requests/bounds",
                       bind(requests, &RequestHandler::FindRequestsInBounds));
  authenticated.Handle("GET", "/requests/{id}", bind(requests, &RequestHandler::GetRequest));
  authenticated.Handle("POST", "/requests/{id}/responses",
                       verifiedOnly(bind(requests, &RequestHandler::CreateVolunteerResponse)));
  authenticated.Handle("GET", "/requests/{id}/responses",
                       bind(requests, &RequestHandler::GetRequestResponses));
  authenticated.Handle("POST", "/requests/{id}/responses/{response_id}/accept",
                       bind(requests, &RequestHandler::AcceptVolunteerResponseHandler));
  authenticated.Handle("POST", "/requests/{id}/complete",
                       bind(requests, &RequestHandler::CompleteRequestWithRatingHandler));
  if (eventsHandler) {
    authenticated.Handle("GET", "/events",
                         bind(*eventsHandler, &handlers::EventsHandler::StreamEvents));
  }

  router::Group moderation = api.NewGroup();
  moderation.Use(middleware::AuthMiddleware(jwtManager));
  moderation.Use(middleware::RequireAnyRole(userService, {"moderator", "admin"}));
  moderation.Handle("GET", "/moderation/requests/pending",
                    bind(requests, &RequestHandler::GetPendingModerationRequests));
  moderation.Handle("GET", "/moderation/requests/my",
                    bind(requests, &RequestHandler::GetMyModeratedRequests));
  moderation.Handle("POST", "/moderation/requests/{id}/approve",
                    bind(requests, &RequestHandler::ApproveRequest));
  moderation.Handle("POST", "/moderation/requests/{id}/reject",
                    bind(requests, &RequestHandler::RejectRequest));

  // Holds no route: no path is reserved for administrators yet.
  router::Group admin = api.NewGroup();
  admin.Use(middleware::AuthMiddleware(jwtManager));
  admin.Use(middleware::RequireRole(userService, "admin"));
}

}  // namespace kestrova::api
