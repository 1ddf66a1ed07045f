#include "internal/api/admin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "internal/api/openapi_document.hpp"
#include "internal/platform/cpu/observer.hpp"
#include "internal/platform/installed_observer.hpp"
#include "internal/platform/log/logger.hpp"
#include "internal/platform/mail/observer.hpp"
#include "internal/platform/metrics/db_metrics.hpp"
#include "internal/platform/metrics/event_metrics.hpp"
#include "internal/platform/metrics/exposition.hpp"
#include "internal/platform/metrics/http_metrics.hpp"
#include "internal/platform/metrics/mail_metrics.hpp"
#include "internal/platform/metrics/password_metrics.hpp"
#include "internal/platform/metrics/process_metrics.hpp"
#include "internal/platform/metrics/throttle_metrics.hpp"
#include "internal/platform/throttle/observer.hpp"

namespace kestrova::api {

namespace {

namespace asio = boost::asio;

// How long the database may take to answer the readiness probe.
constexpr auto kReadyTimeout = std::chrono::seconds(1);

// The service's metrics, each observing the part that reports it. Never
// destroyed: connections, CPU work and the mail sender may report until the
// process ends.
struct ServiceMetrics {
  metrics::HttpMetrics http;
  metrics::PasswordMetrics passwords;
  metrics::ThrottleMetrics throttle;
  metrics::MailMetrics mail;
};

ServiceMetrics& serviceMetrics() {
  static ServiceMetrics* const instance = new ServiceMetrics();
  return *instance;
}

// One readiness probe: the ping runs on its own so that the answer comes
// after at most kReadyTimeout even when the database does not answer at all.
struct Probe {
  explicit Probe(const asio::any_io_executor& executor) : done(executor) {}
  ContextPtr ctx = Context::Background();
  asio::steady_timer done;
  std::optional<Status> result;
};

Task<Status> probeDatabase(pg::Database& db) {
  auto executor = co_await asio::this_coro::executor;
  auto probe = std::make_shared<Probe>(executor);
  probe->done.expires_after(kReadyTimeout);
  asio::co_spawn(
      executor, [&db, probe]() -> Task<Status> { co_return co_await db.Ping(*probe->ctx); },
      [probe](std::exception_ptr failure, Status status) {
        probe->result = failure ? Status(Fail("database probe failed")) : std::move(status);
        probe->done.cancel();
      });
  if (!probe->result) {
    co_await probe->done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!probe->result) {
    probe->ctx->Cancel();
    co_return Fail("the database did not answer within 1s");
  }
  co_return *probe->result;
}

}  // namespace

http::Observer* InstallMetrics(const config::Config& cfg, metrics::DbMetrics& db) {
  if (cfg.AdminAddr.empty()) {
    return nullptr;
  }
  ServiceMetrics& counted = serviceMetrics();
  pg::SetObserver(&db);
  InstalledObserver<cpu::Observer>::Install(&counted.passwords);
  InstalledObserver<throttle::Observer>::Install(&counted.throttle);
  InstalledObserver<mail::Observer>::Install(&counted.mail);
  return &counted.http;
}

AdminPort::AdminPort(const config::Config& cfg, asio::io_context& io, pg::Database& db,
                     const http::Server& publicServer, const metrics::DbMetrics& dbMetrics,
                     const metrics::EventMetrics& eventMetrics, std::function<void(Error)> onError)
    : db_(db), publicServer_(publicServer), dbMetrics_(dbMetrics), eventMetrics_(eventMetrics) {
  if (cfg.AdminAddr.empty()) {
    return;
  }
  setupRoutes();
  server_ = std::make_unique<http::Server>(
      io, http::ServerOptions{
              .address = cfg.AdminAddr,
              .handler = [this](http::ResponseWriter& w,
                                http::Request& r) { return router_.ServeHTTP(w, r); },
              .readTimeout = std::chrono::seconds(15),
              .writeTimeout = std::chrono::seconds(15),
              .idleTimeout = std::chrono::seconds(60),
              .connectionContexts = {},
              .newcomerContexts = {},
              .observer = nullptr,
          });
  listener_ = asio::co_spawn(
      io,
      [this, address = cfg.AdminAddr, onError = std::move(onError)]() -> Task<void> {
        log::Print("Operations port listening on " + address);
        onError(co_await server_->ListenAndServe());
      },
      asio::use_future);
}

void AdminPort::Close() {
  if (server_ && listener_.valid()) {
    server_->Close();
    listener_.wait();
    listener_ = {};
  }
}

AdminPort::~AdminPort() {
  Close();
}

void AdminPort::setupRoutes() {
  router_.Handle("GET", "/metrics", [this](http::ResponseWriter& w, http::Request&) -> Task<void> {
    std::string body;
    body.reserve(64 << 10);
    metrics::Exposition out(body);
    const ServiceMetrics& counted = serviceMetrics();
    const http::ConnectionCounts connections = publicServer_.Connections();
    counted.http.Write(out, &connections);
    const pg::Pool::Stats pool = db_.Stat().primary;
    dbMetrics_.Write(out, {.total = pool.total, .idle = pool.idle});
    counted.passwords.Write(out);
    counted.throttle.Write(out);
    eventMetrics_.Write(out);
    counted.mail.Write(out);
    metrics::WriteProcess(out);
    metrics::WriteBuildInfo(out);
    w.Header().Set("Content-Type", metrics::kExpositionContentType);
    w.WriteHeader(200);
    w.Write(body);
    co_return;
  });
  router_.Handle("GET", "/ready", [this](http::ResponseWriter& w, http::Request&) -> Task<void> {
    if (draining_.load()) {
      http::Error(w, "not ready: shutting down", 503);
      co_return;
    }
    if (Status ready = co_await probeDatabase(db_); !ready) {
      http::Error(w, "not ready: " + ready.error().message(), 503);
      co_return;
    }
    w.WriteHeader(200);
    // The service serves without its replica (the searches fall back to the
    // primary), so a lost replica is reported but keeps the instance ready.
    const pg::Database::Stats stats = db_.Stat();
    w.Write(stats.replica && !stats.readsOnReplica
                ? "ready; read replica unreachable, searches use the primary"
                : "ready");
  });
  router_.Handle("GET", "/openapi.yaml", [](http::ResponseWriter& w, http::Request&) -> Task<void> {
    w.Header().Set("Content-Type", "application/yaml");
    w.WriteHeader(200);
    w.Write(kOpenAPIDocument);
    co_return;
  });
  router_.Handle("GET", "/live", [](http::ResponseWriter& w, http::Request&) -> Task<void> {
    w.WriteHeader(200);
    w.Write("live");
    co_return;
  });
}

}  // namespace kestrova::api
