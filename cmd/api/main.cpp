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
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/api/account_mail_options.hpp"
#include "cmd/api/admin_command.hpp"
#include "cmd/api/command_line.hpp"
#include "cmd/api/mail_command.hpp"
#include "cmd/api/run_command.hpp"
#include "internal/api/admin.hpp"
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
#include "internal/platform/metrics/event_metrics.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/pg/listener.hpp"
#include "internal/platform/pg/read_router.hpp"
#include "internal/platform/pg/retry.hpp"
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

// Closes the pool when run returns, after everything else has been released.
struct PoolCloser {
  std::shared_ptr<pg::Pool> pool;
  ~PoolCloser() { pool->Close(); }
};

// Every client connection holds a descriptor: take all the system allows.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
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

  // One single-threaded io_context per core (or as many as IO_THREADS says);
  // the first also carries the signals and the pool's background work.
  // Connections are accepted and read up to the end of their first
  // request's headers by a quarter as many threads at a lower priority (the
  // newcomers'), and move on to the others then: a flood of connections
  // that never complete a request slows new clients, not the requests being
  // served. Few threads suffice for that little work per connection, and
  // keep a flood from spreading over every core.
  const unsigned ioThreads = cfg->IOThreads > 0 ? cfg->IOThreads : IoThreads::UsableCores();
  IoThreads io(ioThreads, {.count = std::max(1u, ioThreads / 4), .niceness = kNewcomerNiceness});
  const std::vector<asio::io_context*> newcomers = io.AllLower();
  ContextPtr background = Context::Background();
  const config::PoolTuning tuning{.pipelineDepth = cfg->DBPipelineDepth,
                                  .statementMode = cfg->DBStatementMode};
  auto pool = await(io.First(), config::NewDBPool(*background, cfg->DatabaseURL, tuning));
  if (!pool) {
    return Error::Wrap("failed to connect to database", pool.error());
  }
  PoolCloser closePoolLast{*pool};
  log::Print("Connected to database");

  // The replica's pool, when there is one, is closed just before the primary's.
  std::optional<PoolCloser> closeReadPool;
  std::unique_ptr<pg::ReadRouter> reads;
  if (!cfg->DatabaseReadURL.empty()) {
    auto readPool = await(io.First(), config::MakeDBPool(cfg->DatabaseReadURL, tuning));
    if (!readPool) {
      return Error::Wrap("failed to connect to read replica", readPool.error());
    }
    closeReadPool.emplace(*readPool);
    reads = await(io.First(), pg::ReadRouter::Start(*readPool, **pool, io.First().get_executor()));
  }

  // Reads run again across a lost connection or a restart of the server;
  // writes only when they never reached it.
  pg::RetryingDBTX store(**pool);
  std::optional<pg::RetryingDBTX> storeReads;
  if (reads) {
    storeReads.emplace(*reads);
  }
  repository::Repository repos =
      storeReads ? repository::New(store, *storeReads) : repository::New(store);
  const jwt::Manager jwtManager =
      jwt::NewManager(cfg->JWTSecret, cfg->JWTAccessTokenTTL, cfg->JWTRefreshTokenTTL);
  // The account mails; this instance's outbox sender, when mail goes
  // somewhere, is woken after their commits. It sends on a thread of its
  // own and stops before the pool closes.
  const service::AccountMailOptions mailOptions =
      cli::AccountMailOptions(*accountMailCfg, *mailCfg);
  std::unique_ptr<mail::Transport> mailTransport = config::NewMailTransport(*mailCfg);
  database::Queries outboxQueries(store);
  std::optional<service::OutboxSender> outboxSender;
  if (mailTransport) {
    outboxSender.emplace(io.First(), outboxQueries, *mailTransport,
                         service::OutboxSenderOptions{.from = mailCfg->MailFrom});
  }
  service::OutboxWaker* outboxWaker = outboxSender ? &*outboxSender : nullptr;
  service::EmailVerificationService verificationService(repos.User, repos.AccountTokens,
                                                        mailOptions, outboxWaker);
  service::PasswordResetService passwordResetService(repos.User, repos.AccountTokens, mailOptions,
                                                     outboxWaker);
  const api::AccountMailRoutes accountMailRoutes{
      .verification = verificationService,
      .reset = passwordResetService,
      .requireVerifiedEmail = accountMailCfg->RequireVerifiedEmail};
  service::AuthService authService = service::NewAuthService(
      repos.User, repos.Auth, repos.RBAC, jwtManager,
      cfg->RateLimitEnabled ? static_cast<std::int32_t>(
                                  std::min<std::int64_t>(cfg->LoginFailuresBeforeDelay, INT32_MAX))
                            : 0,
      &verificationService);
  service::UserService userService = service::NewUserService(repos.User, repos.RBAC);
  service::RequestService requestService = service::NewRequestService(repos.Request);

  // Live events: one listening connection to the primary, and the hub that
  // follows the events table (through the store, so reads run again across a
  // restart) for this instance's streams. Its writes wake the hub at once.
  auto listenConfig = pg::ParseConfig(cfg->DatabaseListenURL);
  if (!listenConfig) {
    return Error::Wrap("failed to parse database listen URL", listenConfig.error());
  }
  service::EventHub eventHub(
      io.First().get_executor(), repos.Event,
      service::EventHubOptions{
          .maxStreamsPerUser = static_cast<std::size_t>(cfg->EventsMaxStreamsPerUser),
          .maxStreams = static_cast<std::size_t>(cfg->EventsMaxStreams),
          .retention = cfg->EventsRetention});
  if (Status started = await(io.First(), eventHub.Start()); !started) {
    return Error::Wrap("failed to read the events table", started.error());
  }
  pg::Listener eventListener(io.First().get_executor(), *listenConfig, "kestrova_events");
  requestService.SignalChangesTo(&eventHub);

  // Account deletion ends the account's streams on this instance at once.
  service::AccountErasureService erasureService =
      service::NewAccountErasureService(repos.User, repos.Account, &eventHub);
  service::AccountExportService exportService =
      service::NewAccountExportService(repos.User, repos.Account);
  const api::AccountServices accountServices{.erasure = erasureService, .exporter = exportService};

  std::unique_ptr<api::Server> server =
      api::NewServer(*cfg, authService, userService, requestService, jwtManager, &eventHub,
                     &accountMailRoutes, &accountServices);

  const std::string address = cfg->ServerHost + ":" + cfg->ServerPort;
  http::Server httpServer(
      *newcomers.front(),
      http::ServerOptions{
          .address = address,
          .handler = [&server](http::ResponseWriter& w,
                               http::Request& r) { return server->ServeHTTP(w, r); },
          .readTimeout = std::chrono::seconds(15),
          .writeTimeout = std::chrono::seconds(15),
          .idleTimeout = std::chrono::seconds(60),
          .connectionContexts = io.All(),
          .newcomerContexts = newcomers,
          .observer = api::MetricsObserver(*cfg),
      });

  Events events;
  auto listener = asio::co_spawn(
      io.First(),
      [&]() -> Task<void> {
        log::Print("Server listening on " + address);
        events.PutServerError(co_await httpServer.ListenAndServe());
      },
      asio::use_future);
  // On every way out: drop what is left of the server, let the listener
  // finish, and stop the I/O threads before the objects they serve go away
  // (the pool is closed after that).
  struct StopServing {
    std::future<void>& listener;
    http::Server& server;
    IoThreads& io;
    ~StopServing() {
      server.Close();
      listener.wait();
      io.Stop();
    }
  } stopServing{listener, httpServer, io};
  auto hubDone = asio::co_spawn(io.First(), eventHub.Run(), asio::use_future);
  auto listenerDone = asio::co_spawn(
      io.First(),
      eventListener.Run(pg::Listener::Callbacks{
          .listening = [&eventHub] { eventHub.Listening(); },
          .notified = [&eventHub] { eventHub.Notified(); },
          .broken = [](const Error&) { metrics::EventMetrics::Get().ListenerReconnected(); }}),
      asio::use_future);
  // On every way out, before the server goes: streams end, the hub and the
  // listening connection stop.
  struct StopEvents {
    service::EventHub& hub;
    pg::Listener& listener;
    asio::io_context& home;
    std::future<void>& hubDone;
    std::future<void>& listenerDone;
    ~StopEvents() {
      hub.Stop();
      asio::post(home, [this] { listener.Stop(); });
      hubDone.wait();
      listenerDone.wait();
    }
  } stopEvents{eventHub, eventListener, io.First(), hubDone, listenerDone};
  // Mail: the sender starts claiming the outbox's rows.
  std::future<void> outboxDone;
  if (outboxSender) {
    outboxDone = asio::co_spawn(io.First(), outboxSender->Run(), asio::use_future);
    log::Print("Mail goes to " + config::DescribeMailTransport(*mailCfg));
  }
  struct StopMail {
    std::optional<service::OutboxSender>& sender;
    std::future<void>& done;
    ~StopMail() {
      if (sender) {
        sender->Stop();
        done.wait();
      }
    }
  } stopMail{outboxSender, outboxDone};
  api::AdminPort adminPort(*cfg, io.First(), **pool, reads.get(), httpServer,
                           [&events](Error error) { events.PutServerError(std::move(error)); });

  SignalDelivery signals(io.First(), events);

  auto event = events.Wait();
  if (auto* error = std::get_if<Error>(&event)) {
    return Error::Wrap("server error", *error);
  }
  adminPort.Drain();
  log::Print("Received signal " + signalName(std::get<int>(event)) +
             ", starting graceful shutdown");
  // Open streams end at once: they do not hold the shutdown.
  eventHub.Stop();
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
