// The operations port: Prometheus metrics and the liveness and readiness
// probes, on a listener of its own so the public route table stays as it is.
// It is off unless ADMIN_ADDR is set; counting is off with it.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "internal/config/config.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/http/observer.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/metrics/db_metrics.hpp"
#include "internal/platform/metrics/event_metrics.hpp"
#include "internal/platform/pg/database.hpp"
#include "internal/platform/router/router.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrova::api {

// With the operations port configured, turns counting on: installs db as
// the pool's observer and the service's other metrics as the observers of
// the CPU pool, the throttle and the mail sender, and returns the HTTP
// metrics, for the public server to report its requests to. Does nothing
// and returns null otherwise. Called once at start-up, before anything that
// reports is made; db must outlive every pool.
http::Observer* InstallMetrics(const config::Config& cfg, metrics::DbMetrics& db);

class AdminPort {
 public:
  // With cfg.AdminAddr set, serves on it from io: GET /metrics, /ready,
  // /live and /openapi.yaml; /ready also says where the searches go when
  // the service has a read replica. The listener's final error (the
  // address cannot be bound, say) goes to onError. Does nothing with
  // AdminAddr empty.
  AdminPort(const config::Config& cfg, boost::asio::io_context& io, pg::Database& db,
            const http::Server& publicServer, const metrics::DbMetrics& dbMetrics,
            const metrics::EventMetrics& eventMetrics, std::function<void(Error)> onError);
  // Drops the port's connections and waits for its listener to end; the I/O
  // threads must still run. Repeatable; the destructor does it too.
  void Close();
  ~AdminPort();
  AdminPort(const AdminPort&) = delete;
  AdminPort& operator=(const AdminPort&) = delete;

  // From now on /ready answers 503 "not ready: shutting down", so that
  // traffic moves elsewhere while the public server drains.
  void Drain() { draining_.store(true); }

 private:
  void setupRoutes();

  pg::Database& db_;
  const http::Server& publicServer_;
  const metrics::DbMetrics& dbMetrics_;
  const metrics::EventMetrics& eventMetrics_;
  router::Router router_;
  std::unique_ptr<http::Server> server_;
  std::future<void> listener_;
  std::atomic<bool> draining_{false};
};

}  // namespace kestrova::api
