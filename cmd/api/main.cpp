// The service process: start-up, wiring, serving and graceful shutdown.

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/api/router.hpp"
#include "internal/config/config.hpp"
#include "internal/config/db_pool.hpp"
#include "internal/pkg/jwt/manager.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/log/logger.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/auth_service.hpp"
#include "internal/service/request_service.hpp"
#include "internal/service/user_service.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;

// One io_context per core, each run by a thread of its own. The first one
// also carries the listener, the signals and the pool's background work;
// accepted connections are spread over all of them, so a request's reads,
// writes and database waits complete on one thread without hand-offs.
class IoThreads {
 public:
  IoThreads() {
    unsigned n = usableCores();
    for (unsigned i = 0; i < n; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& io : contexts_) {
      threads_.emplace_back([&io] { io->run(); });
    }
  }
  ~IoThreads() {
    Stop();
    // The first context goes last: what the others still hold when they are
    // destroyed (a connection's last reference, and with it the server's
    // accept strand) belongs to it.
    while (!contexts_.empty()) {
      contexts_.pop_back();
    }
  }
  // Stops the threads; whatever is still pending is dropped.
  void Stop() {
    work_.clear();
    for (auto& io : contexts_) {
      io->stop();
    }
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }
  asio::io_context& context() { return *contexts_.front(); }
  std::vector<asio::io_context*> all() {
    std::vector<asio::io_context*> out;
    for (auto& io : contexts_) {
      out.push_back(io.get());
    }
    return out;
  }

 private:
  // The cores this process may run on (fewer than the machine's under
  // taskset or a container's CPU set): more single-threaded contexts than
  // that would only take turns on the same cores.
  static unsigned usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs a task on the I/O threads and waits for its result.
template <class T>
T await(asio::io_context& io, Task<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

// The two queues of capacity one the main task waits on: the listener's
// final error and the signal. A value arriving while one is held is dropped.
class Events {
 public:
  void PutServerError(Error error) {
    std::lock_guard lock(mutex_);
    if (!serverError_) {
      serverError_ = std::move(error);
    }
    ready_.notify_all();
  }
  void PutSignal(int signal) {
    std::lock_guard lock(mutex_);
    if (!signal_) {
      signal_ = signal;
    }
    ready_.notify_all();
  }
  // Waits for either; the error when both are there.
  std::variant<Error, int> Wait() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return serverError_ || signal_; });
    if (serverError_) {
      return *serverError_;
    }
    return *signal_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Error> serverError_;
  std::optional<int> signal_;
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

std::optional<Error> run() {
  auto cfg = config::Load();
  if (!cfg) {
    return Error::Wrap("failed to load config", cfg.error());
  }
  log::Print("Starting server in " + cfg->AppEnv + " mode");

  IoThreads io;
  ContextPtr background = Context::Background();
  auto pool = await(io.context(), config::NewDBPool(*background, cfg->DatabaseURL));
  if (!pool) {
    return Error::Wrap("failed to connect to database", pool.error());
  }
  PoolCloser closePoolLast{*pool};
  log::Print("Connected to database");

  repository::Repository repos = repository::New(**pool);
  const jwt::Manager jwtManager =
      jwt::NewManager(cfg->JWTSecret, cfg->JWTAccessTokenTTL, cfg->JWTRefreshTokenTTL);
  service::AuthService authService =
      service::NewAuthService(repos.User, repos.Auth, repos.RBAC, jwtManager);
  service::UserService userService = service::NewUserService(repos.User, repos.RBAC);
  service::RequestService requestService = service::NewRequestService(repos.Request);
  std::unique_ptr<api::Server> server =
      api::NewServer(*cfg, authService, userService, requestService, jwtManager);

  const std::string address = cfg->ServerHost + ":" + cfg->ServerPort;
  http::Server httpServer(
      io.context(), http::ServerOptions{
                        .address = address,
                        .handler = [&server](http::ResponseWriter& w,
                                             http::Request& r) { return server->ServeHTTP(w, r); },
                        .readTimeout = std::chrono::seconds(15),
                        .writeTimeout = std::chrono::seconds(15),
                        .idleTimeout = std::chrono::seconds(60),
                        .connectionContexts = io.all(),
                    });

  Events events;
  auto listener = asio::co_spawn(
      io.context(),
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

  SignalDelivery signals(io.context(), events);

  auto event = events.Wait();
  if (auto* error = std::get_if<Error>(&event)) {
    return Error::Wrap("server error", *error);
  }
  log::Print("Received signal " + signalName(std::get<int>(event)) +
             ", starting graceful shutdown");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Status stopped = await(io.context(), httpServer.Shutdown(deadline));
  if (!stopped) {
    httpServer.Close();
    return Error::Wrap("failed to gracefully shutdown server", stopped.error());
  }
  log::Print("Server stopped gracefully");
  return std::nullopt;
}

}  // namespace
}  // namespace kestrova

int main() {
  if (auto error = kestrova::run()) {
    kestrova::log::Print(error->message());
    return 1;
  }
  return 0;
}
