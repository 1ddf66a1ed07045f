#include "internal/platform/pg/connection.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "internal/platform/pg/canceller.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/observer.hpp"
#include "internal/platform/pg/param_values.hpp"
#include "internal/platform/sync/mutex.hpp"

namespace kestrova::pg::detail {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Cancellation may arrive on any thread. It shuts the socket down, which
// wakes the waiting coroutine at once, and asks the server to cancel the
// statement through the canceller's threads. The connection is retired either
// way, so a cancel the canceller has no room for is simply dropped. The mutex
// keeps the descriptor from being closed while it is being shut down.
struct Interrupter {
  Mutex mutex;
  int fd KESTROVA_GUARDED_BY(mutex) = -1;
  bool armed KESTROVA_GUARDED_BY(mutex) = false;
  std::atomic<bool> fired{false};
  std::shared_ptr<pg_cancel> cancel KESTROVA_GUARDED_BY(mutex);

  void Fire() KESTROVA_EXCLUDES(mutex) {
    std::shared_ptr<pg_cancel> request;
    {
      MutexLock lock(mutex);
      if (!armed || fired) {
        return;
      }
      fired = true;
      if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
      }
      request = cancel;
    }
    if (request) {
      QueueCancel(std::move(request));
    }
  }

  void SetArmed(bool value) KESTROVA_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    armed = value;
  }
};

namespace {

// Arms the interrupter for one operation and ties it to the context.
class CancelScope {
 public:
  CancelScope(Context& ctx, const std::shared_ptr<Interrupter>& interrupter)
      : interrupter_(interrupter) {
    interrupter_->SetArmed(true);
    registration_ = ctx.OnCancel([i = interrupter_] { i->Fire(); });
  }
  ~CancelScope() {
    registration_ = Context::Registration();
    interrupter_->SetArmed(false);
  }

 private:
  std::shared_ptr<Interrupter> interrupter_;
  Context::Registration registration_;
};

std::vector<std::string_view> SplitList(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(comma + 1);
  }
}

std::string SettingOrEnv(const PoolConfig& config, std::string_view keyword, const char* env) {
  std::string value(config.Param(keyword));
  if (value.empty()) {
    if (const char* v = std::getenv(env)) {
      value = v;
    }
  }
  return value;
}

// libpq's rule: a positive connect_timeout below two seconds means two.
std::chrono::seconds ConnectTimeout(const PoolConfig& config) {
  std::string text = SettingOrEnv(config, "connect_timeout", "PGCONNECT_TIMEOUT");
  int seconds = 0;
  std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (seconds <= 0) {
    return std::chrono::seconds(0);
  }
  return std::chrono::seconds(std::max(seconds, 2));
}

bool IsSocketPath(std::string_view host) {
  return host.empty() || host.front() == '/' || host.front() == '@';
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

Connection::Connection(pg_conn* conn, asio::any_io_executor executor)
    : conn_(conn),
      socket_(std::move(executor)),
      interrupter_(std::make_shared<Interrupter>()),
      createdAt_(Clock::now()),
      lastUsedAt_(createdAt_) {}

Connection::~Connection() {
  {
    MutexLock lock(interrupter_->mutex);
    interrupter_->fd = -1;
    interrupter_->armed = false;
  }
  // The descriptor is this object's own duplicate of libpq's socket, so
  // closing it leaves libpq's socket to PQfinish.
  boost::system::error_code ignored;
  socket_.close(ignored);
  PQfinish(conn_);
}

Task<Result<std::unique_ptr<Connection>>> Connection::Open(const PoolConfig& config, Context& ctx) {
  auto conn = co_await Reach(config, ctx);
  if (!conn) {
    co_return std::unexpected(LostError(std::move(conn.error())));
  }
  co_return conn;
}

Task<Result<std::unique_ptr<Connection>>> Connection::Reach(const PoolConfig& config,
                                                            Context& ctx) {
  Connecting connecting;
  if (ctx.Done()) {
    co_return std::unexpected(CanceledError());
  }
  std::string hosts = SettingOrEnv(config, "host", "PGHOST");
  std::string ports = SettingOrEnv(config, "port", "PGPORT");
  if (!config.Param("hostaddr").empty() || hosts.empty()) {
    // Nothing to look up: an address given as such, or libpq's local socket.
    co_return co_await Attempt(config, {}, {}, {}, ctx);
  }
  if (ports.empty()) {
    ports = "5432";
  }
  std::vector<std::string_view> hostList = SplitList(hosts);
  std::vector<std::string_view> portList = SplitList(ports);
  Error last("no host to connect to");
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < hostList.size(); ++i) {
    std::string_view port = portList.size() == 1  ? portList[0]
                            : i < portList.size() ? portList[i]
                                                  : std::string_view("5432");
    std::string_view host = hostList[i];
    if (IsSocketPath(host)) {
      auto conn = co_await Attempt(config, host, {}, port, ctx);
      if (conn) {
        co_return conn;
      }
      last = conn.error();
      continue;
    }
    asio::ip::tcp::resolver resolver(executor);
    auto [ec, endpoints] = co_await resolver.async_resolve(
        std::string(host), std::string(port), asio::ip::tcp::resolver::numeric_service, kUseTuple);
    if (ctx.Done()) {
      co_return std::unexpected(CanceledError());
    }
    if (ec) {
      last = Error("could not translate host name \"" + std::string(host) +
                   "\" to address: " + ec.message());
      continue;
    }
    for (const auto& entry : endpoints) {
      std::string address = entry.endpoint().address().to_string();
      auto conn = co_await Attempt(config, host, address, port, ctx);
      if (conn) {
        co_return conn;
      }
      if (ctx.Done()) {
        co_return std::unexpected(CanceledError());
      }
      last = conn.error();
    }
  }
  co_return std::unexpected(last);
}

Task<Result<std::unique_ptr<Connection>>> Connection::Attempt(const PoolConfig& config,
                                                              std::string_view host,
                                                              std::string_view hostaddr,
                                                              std::string_view port, Context& ctx) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& [key, value] : config.connParams) {
    if (host.empty() || (key != "host" && key != "hostaddr" && key != "port")) {
      settings.emplace_back(key, value);
    }
  }
  if (!host.empty()) {
    settings.emplace_back("host", std::string(host));
    if (!hostaddr.empty()) {
      settings.emplace_back("hostaddr", std::string(hostaddr));
    }
    settings.emplace_back("port", std::string(port));
  }
  // Last, so that they win over the string's own.
  for (auto& keyword : SessionKeywords()) {
    settings.push_back(std::move(keyword));
  }

  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [key, value] : settings) {
    keywords.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);

  pg_conn* raw = PQconnectStartParams(keywords.data(), values.data(), 0);
  if (raw == nullptr) {
    co_return std::unexpected(Error("out of memory"));
  }
  std::unique_ptr<Connection> conn(new Connection(raw, co_await asio::this_coro::executor));
  // Notices (also the farewell of a terminated session) are not logged.
  PQsetNoticeProcessor(raw, &IgnoreNotice, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) {
    co_return std::unexpected(ConnectionError(raw));
  }
  {
    CancelScope scope(ctx, conn->interrupter_);
    if (auto s = co_await conn->AwaitConnected(ConnectTimeout(config)); !s) {
      co_return std::unexpected(s.error());
    }
  }
  if (PQsetnonblocking(raw, 1) != 0) {
    co_return std::unexpected(ConnectionError(raw));
  }
  {
    MutexLock lock(conn->interrupter_->mutex);
    conn->interrupter_->cancel = std::shared_ptr<pg_cancel>(PQgetCancel(raw), &PQfreeCancel);
  }
  co_return conn;
}

Status Connection::WatchSocket() {
  // libpq may replace the socket while connecting (another address, a
  // retry without SSL), and a new socket can reuse the old number, so the
  // watched descriptor is renewed after every poll. It is a duplicate that
  // this object owns; libpq's own socket is never registered with Asio.
  MutexLock lock(interrupter_->mutex);
  boost::system::error_code ignored;
  socket_.close(ignored);
  interrupter_->fd = -1;
  int fd = PQsocket(conn_);
  if (fd < 0) {
    return std::unexpected(ConnectionError(conn_));
  }
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    return Fail("could not duplicate the connection's socket");
  }
  boost::system::error_code ec;
  socket_.assign(own, ec);
  if (ec) {
    ::close(own);
    return Fail("could not watch the connection's socket: " + ec.message());
  }
  interrupter_->fd = own;
  if (interrupter_->fired) {
    ::shutdown(own, SHUT_RDWR);
  }
  return {};
}

Task<Status> Connection::AwaitConnected(std::chrono::seconds timeout) {
  auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_at(deadline);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (true) {
    if (interrupter_->fired) {
      co_return std::unexpected(CanceledError());
    }
    if (state == PGRES_POLLING_FAILED) {
      co_return std::unexpected(ConnectionError(conn_));
    }
    if (auto s = WatchSocket(); !s) {
      co_return s;
    }
    if (state == PGRES_POLLING_OK) {
      co_return Status{};
    }
    auto type = state == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                               : asio::posix::stream_descriptor::wait_write;
    auto ready = co_await (socket_.async_wait(type, kUseTuple) || timer.async_wait(kUseTuple));
    if (ready.index() == 1) {
      co_return std::unexpected(Error("timeout expired"));
    }
    if (interrupter_->fired) {
      co_return std::unexpected(CanceledError());
    }
    state = PQconnectPoll(conn_);
  }
}

Task<Result<std::shared_ptr<pg_result>>> Connection::Execute(Context& ctx, const Statement& stmt,
                                                             const Params& params) {
  if (ctx.Done()) {
    co_return std::unexpected(CanceledError());
  }
  CancelScope scope(ctx, interrupter_);
  if (stmt.name.empty()) {
    co_return co_await RunUnnamed(stmt, params);
  }
  if (!Prepared(stmt.name)) {
    if (auto s = co_await Prepare(stmt); !s) {
      co_return std::unexpected(s.error());
    }
  }
  auto result = co_await RunPrepared(stmt, params);
  if (result || broken_) {
    co_return result;
  }
  // The server lost the prepared statement (26000): the next use prepares
  // it afresh. Its plan no longer fits a changed table (0A000): the name is
  // still taken on the server, so the connection retires. The pool decides
  // whether the statement runs again.
  std::string_view code = SqlState(result.error());
  if (code == "26000" || code == "0A000") {
    ForgetPrepared(stmt.name);
    broken_ = broken_ || code == "0A000";
  }
  co_return result;
}

Task<Status> Connection::Prepare(const Statement& stmt) {
  auto result = co_await Finish(SendPrepare(stmt.name, stmt.text));
  if (!result) {
    co_return std::unexpected(result.error());
  }
  Known(stmt.name).second = true;
  co_return Status{};
}

namespace {

// The types whose binary form is their text, byte for byte.
bool BinaryIsText(unsigned int type) {
  constexpr unsigned int kName = 19, kText = 25, kBpchar = 1042, kVarchar = 1043, kUnknown = 705;
  return type == kText || type == kVarchar || type == kBpchar || type == kName || type == kUnknown;
}

}  // namespace

Task<Result<std::shared_ptr<pg_result>>> Connection::RunPrepared(const Statement& stmt,
                                                                 const Params& params) {
  const std::string& name = Known(stmt.name).first;
  ParamValues values(params);
  if (values.lengths() != nullptr) {
    if (auto s = co_await CheckBinaryParams(name, values); !s) {
      co_return std::unexpected(s.error());
    }
  }
  co_return co_await Finish(SendPrepared(name, values));
}

Task<Result<std::shared_ptr<pg_result>>> Connection::RunUnnamed(const Statement& stmt,
                                                                const Params& params) {
  ParamValues values(params);
  if (values.lengths() != nullptr) {
    // The parameter types are known only once the server has parsed the
    // statement, so it runs as the unnamed prepared statement.
    auto parsed = co_await Finish(SendPrepare("", stmt.text));
    if (!parsed) {
      co_return std::unexpected(parsed.error());
    }
    if (auto s = co_await CheckBinaryParams("", values); !s) {
      co_return std::unexpected(s.error());
    }
    co_return co_await Finish(SendPrepared("", values));
  }
  co_return co_await Finish(SendUnnamed(stmt.text, values));
}

bool Connection::SendPrepare(std::string_view name, std::string_view text) {
  const std::string ownName(name);
  const std::string ownText(text);
  return PQsendPrepare(conn_, ownName.c_str(), ownText.c_str(), 0, nullptr) == 1;
}

bool Connection::SendPrepared(const std::string& name, const ParamValues& values) {
  return PQsendQueryPrepared(conn_, name.c_str(), values.count(), values.values(), values.lengths(),
                             values.formats(), 0) == 1;
}

bool Connection::SendUnnamed(std::string_view text, const ParamValues& values) {
  const std::string ownText(text);
  return PQsendQueryParams(conn_, ownText.c_str(), values.count(), nullptr, values.values(),
                           values.lengths(), values.formats(), 0) == 1;
}

bool Connection::SendStatement(const Statement& stmt, const ParamValues& values, bool& preparing,
                               std::string_view& name) {
  preparing = false;
  name = {};
  if (stmt.name.empty()) {
    return SendUnnamed(stmt.text, values);
  }
  auto& [known, prepared] = Known(stmt.name);
  name = known;
  if (!prepared) {
    // Counted as prepared from here on: what follows on this connection
    // (in a pipeline, already behind it) uses the name.
    prepared = true;
    preparing = true;
    if (!SendPrepare(known, stmt.text)) {
      return false;
    }
  }
  return SendPrepared(known, values);
}

std::pair<const std::string, bool>& Connection::Known(std::string_view name) {
  auto it = names_.find(name);
  if (it == names_.end()) {
    it = names_.emplace(std::string(name), false).first;
  }
  return *it;
}

bool Connection::Prepared(std::string_view name) const {
  auto it = names_.find(name);
  return it != names_.end() && it->second;
}

void Connection::ForgetPrepared(std::string_view name) {
  if (auto it = names_.find(name); it != names_.end()) {
    it->second = false;
  }
}

void Connection::CancelWaits() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

Error Connection::Failure() const {
  return LostError(ConnectionError(conn_));
}

ResultKind KindOf(const pg_result* result) {
  switch (PQresultStatus(result)) {
    case PGRES_FATAL_ERROR:
    case PGRES_BAD_RESPONSE:
      return ResultKind::kError;
    case PGRES_COPY_IN:
    case PGRES_COPY_OUT:
    case PGRES_COPY_BOTH:
      return ResultKind::kCopy;
    case PGRES_PIPELINE_SYNC:
      return ResultKind::kSync;
    case PGRES_PIPELINE_ABORTED:
      return ResultKind::kSkipped;
    default:
      return ResultKind::kOutcome;
  }
}

Error CopyRefusedError() {
  return Error("COPY is not supported by the pool");
}

// A value holding a NUL goes in binary format only to a parameter of a text
// type. No type accepts a NUL in its text form, so for the others the answer
// is the one the server gives for any such text.
Task<Status> Connection::CheckBinaryParams(const std::string& name, const ParamValues& values) {
  auto described = co_await Finish(PQsendDescribePrepared(conn_, name.c_str()) == 1);
  if (!described) {
    co_return std::unexpected(described.error());
  }
  for (int i = 0; i < values.count(); ++i) {
    if (values.Binary(i) &&
        (i >= PQnparams(described->get()) || !BinaryIsText(PQparamtype(described->get(), i)))) {
      co_return std::unexpected(NulTextError());
    }
  }
  co_return Status{};
}

Task<Result<std::shared_ptr<pg_result>>> Connection::Finish(bool sent) {
  if (!sent) {
    Error error = ConnectionError(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
      co_return std::unexpected(Lost(std::move(error)));
    }
    co_return std::unexpected(std::move(error));
  }
  if (auto s = co_await Flush(); !s) {
    co_return std::unexpected(s.error());
  }
  std::shared_ptr<pg_result> last;
  std::optional<Error> error;
  // Every result is read, up to the terminating null, also after an error,
  // so the connection is ready for the next statement.
  while (true) {
    while (PQisBusy(conn_) != 0) {
      if (auto s = co_await AwaitReadable(); !s) {
        co_return std::unexpected(s.error());
      }
    }
    pg_result* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      break;
    }
    const ResultKind kind = KindOf(raw);
    if (kind == ResultKind::kCopy) {
      PQclear(raw);
      broken_ = true;  // unfit for more, though not lost
      co_return std::unexpected(CopyRefusedError());
    }
    if (kind == ResultKind::kError) {
      if (!error) {
        error = ResultError(raw);
      }
      PQclear(raw);
      continue;
    }
    last.reset(raw, &PQclear);
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    if (error) {
      // Such as libpq's "server closed the connection unexpectedly", or the
      // server's farewell to a session it terminates.
      co_return std::unexpected(LostError(std::move(*error)));
    }
  }
  if (error) {
    co_return std::unexpected(std::move(*error));
  }
  if (!last) {
    co_return std::unexpected(Lost(NoResultError()));
  }
  co_return last;
}

Task<Status> Connection::Flush() {
  while (true) {
    int pending = PQflush(conn_);
    if (pending == 0) {
      co_return Status{};
    }
    if (pending < 0) {
      co_return std::unexpected(Lost(ConnectionError(conn_)));
    }
    // The server may be waiting for us to read before it reads more.
    auto ready =
        co_await (socket_.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple) ||
                  socket_.async_wait(asio::posix::stream_descriptor::wait_write, kUseTuple));
    if (interrupter_->fired) {
      co_return std::unexpected(Lost(CanceledError()));
    }
    if (ready.index() == 0 && PQconsumeInput(conn_) == 0) {
      co_return std::unexpected(Lost(ConnectionError(conn_)));
    }
  }
}

Task<Status> Connection::AwaitReadable() {
  auto [ec] = co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
  if (interrupter_->fired) {
    co_return std::unexpected(Lost(CanceledError()));
  }
  if (ec) {
    co_return std::unexpected(Lost(Error("waiting for the server failed: " + ec.message())));
  }
  if (PQconsumeInput(conn_) == 0) {
    co_return std::unexpected(Lost(ConnectionError(conn_)));
  }
  co_return Status{};
}

Task<Result<bool>> Connection::AwaitInput(Clock::time_point deadline) {
  asio::steady_timer timer(socket_.get_executor(), deadline);
  auto ready = co_await (socket_.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple) ||
                         timer.async_wait(kUseTuple));
  if (interrupter_->fired) {
    co_return std::unexpected(Lost(CanceledError()));
  }
  if (ready.index() == 1) {
    co_return false;
  }
  if (auto [ec] = std::get<0>(ready); ec) {
    co_return std::unexpected(Lost(Error("waiting for the server failed: " + ec.message())));
  }
  if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
    co_return std::unexpected(Lost(ConnectionError(conn_)));
  }
  // A session the server ends says so with an error of its own, read as a
  // result; the end of the stream behind it needs one more read.
  while (PQisBusy(conn_) == 0) {
    pg_result* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      break;
    }
    Error error = KindOf(raw) == ResultKind::kError ? ResultError(raw) : Error("unexpected result");
    PQclear(raw);
    PQconsumeInput(conn_);
    co_return std::unexpected(Lost(std::move(error)));
  }
  co_return true;
}

std::vector<std::string> Connection::TakeNotifications() {
  std::vector<std::string> channels;
  while (PGnotify* notice = PQnotifies(conn_)) {
    channels.emplace_back(notice->relname != nullptr ? notice->relname : "");
    PQfreemem(notice);
  }
  return channels;
}

Error Connection::Lost(Error error) {
  broken_ = true;
  return LostError(std::move(error));
}

bool Connection::Reusable() const {
  return !broken_ && !interrupter_->fired && PQstatus(conn_) == CONNECTION_OK &&
         PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

void Connection::BindTo(const asio::any_io_executor& executor) {
  if (!socket_.is_open() || socket_.get_executor() == executor) {
    return;
  }
  MutexLock lock(interrupter_->mutex);
  int fd = socket_.release();
  socket_ = asio::posix::stream_descriptor(executor, fd);
}

bool Connection::ProbeIdle() {
  if (!Reusable()) {
    return false;
  }
  // Nothing to read (the usual case) costs one system call; anything else,
  // the end of the stream included, goes through libpq.
  // The watched descriptor, the one the interrupter shuts down, changes only
  // on this connection's own thread.
  if (socket_.is_open()) {
    char byte;
    ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    }
  }
  // A terminated session leaves a message and then the end of the stream;
  // the second read sees the end when the first one read the message.
  for (int i = 0; i < 2; ++i) {
    if (PQconsumeInput(conn_) == 0) {
      broken_ = true;
      return false;
    }
  }
  return Reusable();
}

}  // namespace kestrova::pg::detail
