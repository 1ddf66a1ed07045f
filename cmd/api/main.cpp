// The service process: start-up, wiring, serving and graceful shutdown.

#include <sys/resource.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/api/account_mail_options.hpp"
#include "cmd/api/admin_command.hpp"
#include "cmd/api/command_line.hpp"
#include "cmd/api/mail_command.hpp"
#include "cmd/api/run_command.hpp"
#include "internal/api/admin.hpp"
#include "internal/api/event_metrics_observer.hpp"
#include "internal/api/router.hpp"
#include "internal/config/account_mail_config.hpp"
#include "internal/config/config.hpp"
#include "internal/config/db_pool.hpp"
#include "internal/config/mail_config.hpp"
#include "internal/pkg/jwt/manager.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/io_threads.hpp"
#include "internal/platform/log/logger.hpp"
#include "internal/platform/metrics/db_metrics.hpp"
#include "internal/platform/metrics/event_metrics.hpp"
#include "internal/platform/pg/database.hpp"
#include "internal/platform/pg/observer.hpp"
#include "internal/platform/sync/mutex.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/email_verification_service.hpp"
#include "internal/service/event_hub.hpp"
#include "internal/service/outbox_sender.hpp"
#include "internal/service/password_reset_service.hpp"
#include "internal/service/request_service.hpp"
#include "internal/service/user_service.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;

// How far below the other I/O threads the newcomers' threads run.
constexpr int kNewcomerNiceness = 10;

// Runs a task on the I/O threads and waits for its result.
template <class T>
T await(asio::io_context& io, Task<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

// The two queues of capacity one the main task waits on: the listener's
// final error and the signal. A value arriving while one is held is dropped.
class Events {
 public:
  void PutServerError(Error error) KESTROVA_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!serverError_) {
      serverError_ = std::move(error);
    }
    ready_.notify_all();
  }
  void PutSignal(int signal) KESTROVA_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!signal_) {
      signal_ = signal;
    }
    ready_.notify_all();
  }
  // Waits for either; the error when both are there.
  std::variant<Error, int> Wait() KESTROVA_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ready_.wait(lock, [this]() KESTROVA_REQUIRES(mutex_) { return serverError_ || signal_; });
    if (serverError_) {
      return *serverError_;
    }
    return *signal_;
  }

 private:
  Mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<Error> serverError_ KESTROVA_GUARDED_BY(mutex_);
  std::optional<int> signal_ KESTROVA_GUARDED_BY(mutex_);
};

// Delivers SIGINT and SIGTERM into the events for as long as it lives.
class SignalDelivery {
 public:
  SignalDelivery(asio::io_context& io, Events& events)
      : signals_(io, SIGINT, SIGTERM), events_(events) {
    arm();
  }

 private:
  void arm() {
    signals_.async_wait([this](boost::system::error_code ec, int signal) {
      if (ec) {
        return;
      }
      events_.PutSignal(signal);
      arm();
    });
  }

  asio::signal_set signals_;
  Events& events_;
};

std::string signalName(int signal) {
  return signal == SIGINT ? "interrupt" : "terminated";
}

// The service's objects, in the order they were made, which is the order
// they depend on each other. On every way out of run, what was started is
// stopped, the last first (the I/O threads last of all), and then every
// object is destroyed, the last first: the database, closed by its
// destructor, is the last thing to go before the I/O threads.
class Composition {
 public:
  Composition() = default;
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;
  ~Composition() {
    for (auto stop = stops_.rbegin(); stop != stops_.rend(); ++stop) {
      (*stop)();
    }
    while (!objects_.empty()) {
      objects_.pop_back();
    }
  }

  template <class T, class... A>
  T& Make(A&&... args) {
    auto object = std::make_shared<T>(std::forward<A>(args)...);
    objects_.push_back(object);
    return *object;
  }
  template <class T>
  T& Keep(std::unique_ptr<T> object) {
    std::shared_ptr<T> kept = std::move(object);
    objects_.push_back(kept);
    return *kept;
  }
  // What ends something just started, run before anything started earlier
  // is ended.
  void OnStop(std::function<void()> stop) { stops_.push_back(std::move(stop)); }

 private:
  std::vector<std::function<void()>> stops_;
  std::vector<std::shared_ptr<void>> objects_;
};

// Every client connection holds a descriptor: take all the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One single-threaded io_context per core (or as many as IO_THREADS says);
// the first also carries the signals and the database's background work.
// Connections are accepted and read up to the end of their first request's
// headers by a quarter as many threads at a lower priority (the
// newcomers'), and move on to the others then: a flood of connections that
// never complete a request slows new clients, not the requests being
// served. Few threads suffice for that little work per connection, and keep
// a flood from spreading over every core.
IoThreads& startIoThreads(Composition& parts, const config::Config& cfg) {
  const unsigned count = cfg.IOThreads > 0 ? cfg.IOThreads : IoThreads::UsableCores();
  auto& io = parts.Make<IoThreads>(
      count, IoThreads::Lower{.count = std::max(1u, count / 4), .niceness = kNewcomerNiceness});
  parts.OnStop([&io] { io.Stop(); });
  return io;
}

service::AuthService makeAuthService(const config::Config& cfg, repository::Repository& repos,
                                     const jwt::Manager& jwtManager,
                                     service::EmailVerificationService& verification) {
  return service::NewAuthService(repos.User, repos.Auth, repos.RBAC, jwtManager,
                                 cfg.RateLimitEnabled
                                     ? static_cast<std::int32_t>(std::min<std::int64_t>(
                                           cfg.LoginFailuresBeforeDelay, INT32_MAX))
                                     : 0,
                                 &verification);
}

http::ServerOptions publicServerOptions(const config::Config& cfg, IoThreads& io,
                                        api::Server& server, http::Observer* observer) {
  return http::ServerOptions{
      .address = cfg.ServerHost + ":" + cfg.ServerPort,
      .handler = [&server](http::ResponseWriter& w,
                           http::Request& r) { return server.ServeHTTP(w, r); },
      .readTimeout = std::chrono::seconds(15),
      .writeTimeout = std::chrono::seconds(15),
      .idleTimeout = std::chrono::seconds(60),
      .connectionContexts = io.All(),
      .newcomerContexts = io.AllLower(),
      .observer = observer,
  };
}

// Live events: the hub follows the events table (through the store, so its
// reads run again across a restart) for this instance's streams, woken by
// this instance's writes and by the database's notifications on its own
// connection.
Result<service::EventHub*> startEvents(Composition& parts, const config::Config& cfg, IoThreads& io,
                                       pg::Database& db, repository::Repository& repos,
                                       metrics::EventMetrics& eventMetrics) {
  auto& observer = parts.Make<api::EventMetricsObserver>(eventMetrics);
  auto& hub = parts.Make<service::EventHub>(
      io.First().get_executor(), repos.Event,
      service::EventHubOptions{
          .maxStreamsPerUser = static_cast<std::size_t>(cfg.EventsMaxStreamsPerUser),
          .maxStreams = static_cast<std::size_t>(cfg.EventsMaxStreams),
          .retention = cfg.EventsRetention},
      observer);
  if (Status started = await(io.First(), hub.Start()); !started) {
    return std::unexpected(Error::Wrap("failed to read the events table", started.error()));
  }
  // The listener probes whether notifications reach its connection; the
  // hub says so when they do not.
  auto& listening = parts.Keep(
      db.Listen("kestrova_events",
                pg::Listener::Callbacks{
                    .listening = [&hub] { hub.Listening(); },
                    .notified = [&hub] { hub.Notified(); },
                    .broken = [&observer](const Error&) { observer.ListenerReconnected(); },
                    .unheard = [&hub] { hub.Unheard(); },
                    .heard = [&hub] { hub.Heard(); }}));
  parts.OnStop([&listening] { listening.Stop(); });
  auto& hubDone =
      parts.Make<std::future<void>>(asio::co_spawn(io.First(), hub.Run(), asio::use_future));
  parts.OnStop([&hub, &hubDone] {
    hub.Stop();
    hubDone.wait();
  });
  return &hub;
}

// Mail: this instance's sender, when mail goes somewhere, claiming the
// outbox's rows; it sends on a thread of its own. Null when mail is off.
service::OutboxSender* startMail(Composition& parts, IoThreads& io, pg::Database& db,
                                 const config::MailConfig& mailCfg) {
  std::unique_ptr<mail::Transport> transport = config::NewMailTransport(mailCfg);
  if (!transport) {
    return nullptr;
  }
  mail::Transport& kept = parts.Keep(std::move(transport));
  auto& queries = parts.Make<database::Queries>(db.Store());
  auto& sender = parts.Make<service::OutboxSender>(
      io.First(), queries, kept, service::OutboxSenderOptions{.from = mailCfg.MailFrom});
  auto& done =
      parts.Make<std::future<void>>(asio::co_spawn(io.First(), sender.Run(), asio::use_future));
  parts.OnStop([&sender, &done] {
    sender.Stop();
    done.wait();
  });
  log::Print("Mail goes to " + config::DescribeMailTransport(mailCfg));
  return &sender;
}

// Starts serving: the listener task logs its address and hands its final
// error to the events.
void startServing(Composition& parts, IoThreads& io, http::Server& server, Events& events,
                  const std::string& address) {
  auto& done = parts.Make<std::future<void>>(asio::co_spawn(
      io.First(),
      [&server, &events, address]() -> Task<void> {
        log::Print("Server listening on " + address);
        events.PutServerError(co_await server.ListenAndServe());
      },
      asio::use_future));
  parts.OnStop([&server, &done] {
    server.Close();
    done.wait();
  });
}

std::optional<Error> run() {
  raiseDescriptorLimit();
  auto cfg = config::Load();
  if (!cfg) {
    return Error::Wrap("failed to load config", cfg.error());
  }
  auto mailCfg = config::LoadMailConfig();
  if (!mailCfg) {
    return Error::Wrap("failed to load config", mailCfg.error());
  }
  auto accountMailCfg = config::LoadAccountMailConfig();
  if (!accountMailCfg) {
    return Error::Wrap("failed to load config", accountMailCfg.error());
  }
  log::Print("Starting server in " + cfg->AppEnv + " mode");
  auto dbConfig = config::ServiceDatabaseConfig(*cfg);
  if (!dbConfig) {
    return dbConfig.error();
  }

  // Counted from the start: the database's first statements and the mail
  // sender's first attempts too. The pool's metrics are made first, so that
  // they outlive everything that reports to them, the I/O threads included;
  // they are uninstalled once those have stopped.
  Composition parts;
  auto& dbMetrics = parts.Make<metrics::DbMetrics>();
  http::Observer* const metricsObserver = api::InstallMetrics(*cfg, dbMetrics);
  parts.OnStop([] { pg::SetObserver(nullptr); });
  IoThreads& io = startIoThreads(parts, *cfg);
  ContextPtr background = Context::Background();
  auto opened = await(io.First(), pg::Database::Open(*background, std::move(*dbConfig)));
  if (!opened) {
    return Error::Wrap("failed to connect to database", opened.error());
  }
  pg::Database& db = parts.Keep(std::move(*opened));
  log::Print("Connected to database");

  auto& repos = parts.Make<repository::Repository>(
      db.Config().replica ? repository::New(db.Store(), db.Reads()) : repository::New(db.Store()));
  auto& jwtManager = parts.Make<jwt::Manager>(
      jwt::NewManager(cfg->JWTSecret, cfg->JWTAccessTokenTTL, cfg->JWTRefreshTokenTTL));
  // The account mails; this instance's outbox sender, when mail goes
  // somewhere, is woken after their commits.
  const service::AccountMailOptions mailOptions =
      cli::AccountMailOptions(*accountMailCfg, *mailCfg);
  service::OutboxSender* outboxSender = startMail(parts, io, db, *mailCfg);
  auto& verificationService = parts.Make<service::EmailVerificationService>(
      repos.User, repos.AccountTokens, mailOptions, outboxSender);
  auto& passwordResetService = parts.Make<service::PasswordResetService>(
      repos.User, repos.AccountTokens, mailOptions, outboxSender);
  const api::AccountMailRoutes accountMailRoutes{
      .verification = verificationService,
      .reset = passwordResetService,
      .requireVerifiedEmail = accountMailCfg->RequireVerifiedEmail};
  auto& authService = parts.Make<service::AuthService>(
      makeAuthService(*cfg, repos, jwtManager, verificationService));
  auto& userService =
      parts.Make<service::UserService>(service::NewUserService(repos.User, repos.RBAC));
  auto& requestService =
      parts.Make<service::RequestService>(service::NewRequestService(repos.Request));
  // The event hub's counts, for the operations port.
  auto& eventMetrics = parts.Make<metrics::EventMetrics>();
  auto eventHub = startEvents(parts, *cfg, io, db, repos, eventMetrics);
  if (!eventHub) {
    return eventHub.error();
  }
  // The writes of this instance wake its hub at once.
  requestService.SignalChangesTo(*eventHub);
  // Account deletion ends the account's streams on this instance at once.
  auto& erasureService = parts.Make<service::AccountErasureService>(
      service::NewAccountErasureService(repos.User, repos.Account, *eventHub));
  auto& exportService = parts.Make<service::AccountExportService>(
      service::NewAccountExportService(repos.User, repos.Account));
  const api::AccountServices accountServices{.erasure = erasureService, .exporter = exportService};
  api::Server& server =
      parts.Keep(api::NewServer(*cfg, authService, userService, requestService, jwtManager,
                                *eventHub, &accountMailRoutes, &accountServices));

  const std::string address = cfg->ServerHost + ":" + cfg->ServerPort;
  auto& httpServer = parts.Make<http::Server>(
      *io.AllLower().front(), publicServerOptions(*cfg, io, server, metricsObserver));
  auto& events = parts.Make<Events>();
  startServing(parts, io, httpServer, events, address);
  auto& adminPort = parts.Make<api::AdminPort>(
      *cfg, io.First(), db, httpServer, dbMetrics, eventMetrics,
      [&events](Error error) { events.PutServerError(std::move(error)); });
  parts.OnStop([&adminPort] { adminPort.Close(); });
  parts.Make<SignalDelivery>(io.First(), events);

  auto event = events.Wait();
  if (auto* error = std::get_if<Error>(&event)) {
    return Error::Wrap("server error", *error);
  }
  adminPort.Drain();
  log::Print("Received signal " + signalName(std::get<int>(event)) +
             ", starting graceful shutdown");
  // Open streams end at once: they do not hold the shutdown. The mail
  // sender finishes the message it is sending and hands the rest back.
  (*eventHub)->Stop();
  if (outboxSender != nullptr) {
    outboxSender->Stop();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Status stopped = await(io.First(), httpServer.Shutdown(deadline));
  if (!stopped) {
    httpServer.Close();
    return Error::Wrap("failed to gracefully shutdown server", stopped.error());
  }
  log::Print("Server stopped gracefully");
  return std::nullopt;
}

}  // namespace
}  // namespace kestrova

int main(int argc, char** argv) {
  namespace cli = kestrova::cli;
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  if (auto status = cli::RunCommand(cli::ParseCommandLine(args))) {
    return *status;
  }
  if (auto error = kestrova::run()) {
    kestrova::log::Print(error->message());
    return 1;
  }
  return 0;
}
