// The service's one HTTP handler: the middleware chain, /health and the
// route table under /api/v1.
#pragma once

#include <memory>

#include "internal/config/config.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/router/router.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::api {

class Server {
 public:
  // Passes the request to the router unchanged.
  Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) const;

 private:
  friend std::unique_ptr<Server> NewServer(const config::Config& cfg);
  explicit Server(const config::Config& cfg) : config(cfg) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void setupRoutes();

  router::Router router;
  const config::Config& config;
};

// Builds the server with its routes and middleware installed; the server
// refers to cfg, which outlives it.
std::unique_ptr<Server> NewServer(const config::Config& cfg);

}  // namespace kestrova::api
