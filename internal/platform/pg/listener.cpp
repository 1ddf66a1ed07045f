#include "internal/platform/pg/listener.hpp"

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace kestrova::pg {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// How long opening the connection may take when the URL sets no connect_timeout.
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(10);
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

std::chrono::seconds connectTimeout(const PoolConfig& config) {
  const std::string_view text = config.Param("connect_timeout");
  int seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || seconds > 100000) {
      return kDefaultConnectTimeout;
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds <= 0) {
    return kDefaultConnectTimeout;
  }
  return std::chrono::seconds(seconds < 2 ? 2 : seconds);
}

}  // namespace

struct Listener::Session {
  explicit Session(const asio::any_io_executor& executor) : socket(executor), timer(executor) {}
  ~Session() {
    // libpq owns the descriptor: Asio lets go of it before PQfinish closes it.
    socket.release();
    if (conn != nullptr) {
      PQfinish(conn);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Follows libpq to the socket it uses now (it can change while connecting).
  Status watchSocket() {
    const int fd = PQsocket(conn);
    if (fd < 0) {
      return Fail("connection has no socket");
    }
    if (socket.is_open() && socket.native_handle() == fd) {
      return {};
    }
    if (socket.is_open()) {
      socket.release();
    }
    boost::system::error_code ec;
    socket.assign(fd, ec);
    if (ec) {
      return Fail("cannot watch the connection's socket: " + ec.message());
    }
    return {};
  }

  // Waits until the socket is ready for what is asked or until deadline;
  // false on time-out, error or Stop.
  Task<bool> await(asio::posix::descriptor_base::wait_type what, Clock::time_point deadline) {
    timer.expires_at(deadline);
    auto result = co_await (socket.async_wait(what, nothrow) || timer.async_wait(nothrow));
    if (result.index() != 0 || stopping) {
      co_return false;
    }
    auto [ec] = std::get<0>(result);
    co_return !ec;
  }

  pg_conn* conn = nullptr;
  asio::posix::stream_descriptor socket;
  asio::steady_timer timer;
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
    boost::system::error_code ignored;
    session_->socket.cancel(ignored);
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
  // Resolve the host here: libpq's own lookup would block the thread.
  std::vector<std::pair<std::string, std::string>> params = config_.connParams;
  const std::string host(config_.Param("host"));
  if (!host.empty() && host.front() != '/' && host.find(',') == std::string::npos &&
      config_.Param("hostaddr").empty()) {
    const std::string port = config_.Param("port").empty() ? "5432" : std::string(config_.Param("port"));
    asio::ip::tcp::resolver resolver(executor_);
    auto [ec, found] = co_await resolver.async_resolve(host, port, nothrow);
    if (ec || found.empty()) {
      co_return Fail("failed to resolve " + host + ": " + ec.message());
    }
    params.emplace_back("hostaddr", found.begin()->endpoint().address().to_string());
  }
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // Connect
  s.conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (s.conn == nullptr || PQstatus(s.conn) == CONNECTION_BAD) {
    co_return Fail(libpqMessage(s.conn));
  }
  const auto connectDeadline = Clock::now() + connectTimeout(config_);
  for (PostgresPollingStatusType poll = PGRES_POLLING_WRITING; poll != PGRES_POLLING_OK;) {
    if (poll == PGRES_POLLING_FAILED) {
      co_return Fail(libpqMessage(s.conn));
    }
    if (Status watched = s.watchSocket(); !watched) {
      co_return watched;
    }
    const auto what = poll == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                                    : asio::posix::descriptor_base::wait_write;
    if (!co_await s.await(what, connectDeadline)) {
      co_return Fail("timeout while connecting");
    }
    poll = PQconnectPoll(s.conn);
  }
  if (PQsetnonblocking(s.conn, 1) != 0) {
    co_return Fail(libpqMessage(s.conn));
  }
  if (Status watched = s.watchSocket(); !watched) {
    co_return watched;
  }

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
      if (flushed < 0 ||
          !co_await s.await(asio::posix::descriptor_base::wait_write, deadline)) {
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
