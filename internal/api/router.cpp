#include "internal/api/router.hpp"

#include "internal/api/middleware/common.hpp"
#include "internal/platform/router/real_ip.hpp"
#include "internal/platform/router/request_id.hpp"

namespace kestrova::api {

std::unique_ptr<Server> NewServer(const config::Config& cfg) {
  std::unique_ptr<Server> server(new Server(cfg));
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

  router::Group publicGroup = api.NewGroup();

  router::Group authenticated = api.NewGroup();

  router::Group moderation = api.NewGroup();

  router::Group admin = api.NewGroup();
}

}  // namespace kestrova::api
