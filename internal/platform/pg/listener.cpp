#include "internal/platform/pg/listener.hpp"

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "internal/platform/context.hpp"
#include "internal/platform/pg/connection.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// An idle connection is probed this often, so that one the network dropped
// without a word is noticed and opened again.
constexpr auto kProbeInterval = std::chrono::seconds(15);
// How long a statement (LISTEN, the probe) may take before the connection
// counts as broken.
constexpr auto kStatementTimeout = std::chrono::seconds(10);

std::string libpqMessage(pg_conn* conn) {
  std::string message = conn ? PQerrorMessage(conn) : "out of memory";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

// One connection listened on. It is opened as the pool opens its own
// (hosts resolved with Asio, one after another, under connect_timeout), so
// that no lookup blocks the thread and a multi-host URL means the same here.
struct Listener::Session {
  explicit Session(const asio::any_io_executor& executor)
      : timer(executor), ctx(Context::Background()) {}

  // Waits until the socket is ready for what is asked or until deadline;
  // false on time-out, error or Stop.
  Task<bool> await(asio::posix::descriptor_base::wait_type what, Clock::time_point deadline) {
    timer.expires_at(deadline);
    auto result =
        co_await (connection->Socket().async_wait(what, nothrow) || timer.async_wait(nothrow));
    if (result.index() != 0 || stopping) {
      co_return false;
    }
    auto [ec] = std::get<0>(result);
    co_return !ec;
  }

  std::unique_ptr<detail::Connection> connection;
  pg_conn* conn = nullptr;  // the connection's, once open
  asio::steady_timer timer;
  ContextPtr ctx;  // cancelled by Stop, which also ends an opening in progress
  bool stopping = false;
};

Listener::Listener(asio::any_io_executor executor, PoolConfig config, std::string channel,
                   std::chrono::milliseconds retryDelay)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      channel_(std::move(channel)),
      retryDelay_(retryDelay),
      pause_(executor_) {}

Listener::~Listener() = default;

void Listener::Stop() {
  stopped_ = true;
  pause_.cancel();
  if (session_ != nullptr) {
    session_->stopping = true;
    session_->ctx->Cancel();
    if (session_->connection) {
      session_->connection->CancelWaits();
    }
    session_->timer.cancel();
  }
}

Task<void> Listener::Run(Callbacks callbacks) {
  while (!stopped_) {
    Session session(executor_);
    session_ = &session;
    Status status = co_await listenOnce(session, callbacks);
    session_ = nullptr;
    if (stopped_) {
      break;
    }
    callbacks.broken(status ? Error("connection closed") : status.error());
    // Pause before the next attempt
    pause_.expires_after(retryDelay_);
    co_await pause_.async_wait(nothrow);
  }
}

Task<Status> Listener::listenOnce(Session& s, const Callbacks& callbacks) {
  // Connect
  auto opened = co_await detail::Connection::Open(config_, *s.ctx);
  if (!opened) {
    co_return std::unexpected(opened.error());
  }
  s.connection = std::move(*opened);
  s.conn = s.connection->Native();

  // Runs one statement, taking in whatever notifications arrive meanwhile.
  bool notified = false;
  auto takeNotifications = [&] {
    while (PGnotify* notice = PQnotifies(s.conn)) {
      PQfreemem(notice);
      notified = true;
    }
  };
  auto run = [&](const std::string& sql) -> Task<Status> {
    if (PQsendQuery(s.conn, sql.c_str()) != 1) {
      co_return Fail(libpqMessage(s.conn));
    }
    const auto deadline = Clock::now() + kStatementTimeout;
    for (int flushed; (flushed = PQflush(s.conn)) != 0;) {
      if (flushed < 0 || !co_await s.await(asio::posix::descriptor_base::wait_write, deadline)) {
        co_return Fail(flushed < 0 ? libpqMessage(s.conn) : "timeout while sending");
      }
    }
    Status outcome;
    for (;;) {
      while (PQisBusy(s.conn) != 0) {
        if (!co_await s.await(asio::posix::descriptor_base::wait_read, deadline) ||
            PQconsumeInput(s.conn) != 1) {
          co_return Fail(s.stopping ? "stopped" : libpqMessage(s.conn));
        }
      }
      PGresult* result = PQgetResult(s.conn);
      if (result == nullptr) {
        break;
      }
      const ExecStatusType status = PQresultStatus(result);
      if (outcome && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        outcome = Fail(libpqMessage(s.conn));
      }
      PQclear(result);
    }
    takeNotifications();
    co_return outcome;
  };

  // Listen
  if (Status listened = co_await run("LISTEN " + channel_); !listened) {
    co_return listened;
  }
  callbacks.listening();
  if (std::exchange(notified, false)) {
    callbacks.notified();
  }

  // Wait for notifications, probing the connection when it stays quiet
  for (;;) {
    const bool readable =
        co_await s.await(asio::posix::descriptor_base::wait_read, Clock::now() + kProbeInterval);
    if (s.stopping) {
      co_return Status{};
    }
    if (readable) {
      if (PQconsumeInput(s.conn) != 1 || PQstatus(s.conn) == CONNECTION_BAD) {
        co_return Fail(libpqMessage(s.conn));
      }
      takeNotifications();
      // A session ended by the server says so with an error of its own.
      while (PQisBusy(s.conn) == 0) {
        PGresult* result = PQgetResult(s.conn);
        if (result == nullptr) {
          break;
        }
        PQclear(result);
      }
    } else if (Status probed = co_await run("SELECT 1"); !probed) {
      co_return probed;
    }
    if (std::exchange(notified, false)) {
      callbacks.notified();
    }
  }
}

}  // namespace kestrova::pg
