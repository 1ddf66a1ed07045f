// One libpq connection driven without blocking: connecting, preparing and
// running statements, all waiting on the socket through Asio. The pool hands
// a connection out exclusively, for one statement at a time, or lends it to a
// Pipeline, which then drives it alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/task.hpp"

struct pg_conn;
struct pg_result;

namespace kestrova::pg::detail {

struct Interrupter;
class ParamValues;

// Lets the set of prepared names be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

// How a result read from the connection counts, on either way of running
// statements: rows or a command's completion (the last of a command is its
// outcome), an error (the first of a command is its outcome), a COPY (which
// the pool refuses), or a pipeline's sync point or skipped command.
enum class ResultKind { kOutcome, kError, kCopy, kSync, kSkipped };
ResultKind KindOf(const pg_result* result);
Error CopyRefusedError();

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Resolves the host with Asio (libpq's own lookup would block), then
  // connects to the first address that accepts. Honours ctx and the
  // connect_timeout setting. A failure is marked ErrConnectionLost.
  static Task<Result<std::unique_ptr<Connection>>> Open(const PoolConfig& config, Context& ctx);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs the statement, preparing it on this connection first when needed.
  // Cancelling ctx cancels the statement on the server and breaks the
  // connection, which must then be retired. An error that came with the
  // loss of the connection is marked ErrConnectionLost.
  Task<Result<std::shared_ptr<pg_result>>> Execute(Context& ctx, const Statement& stmt,
                                                   const Params& params);

  // Reads what the server sent while the connection sat idle (such as the
  // notice of a terminated session); false when it is no longer usable.
  bool ProbeIdle();

  // Fit for another statement: open, never cancelled, no transaction open.
  bool Reusable() const;

  // The executor the connection's waits complete on.
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }
  // Moves the connection's waits to executor, so that they complete on the
  // thread of the request using it. Only while no operation is pending.
  void BindTo(const boost::asio::any_io_executor& executor);

  Clock::time_point createdAt() const { return createdAt_; }
  Clock::time_point lastUsedAt() const { return lastUsedAt_; }
  void MarkUsed() { lastUsedAt_ = Clock::now(); }

  // ---- Sending and reading, the same for a statement run alone and for a
  // pipeline (which drives the connection itself, on its strand) ----

  // Queue one command each without waiting; false when libpq refused it
  // (ConnectionError() then says why). Named statements are prepared once
  // per connection: SendStatement prepares on first use, in front of the
  // statement, and says so in preparing.
  bool SendPrepare(std::string_view name, std::string_view text);
  bool SendPrepared(const std::string& name, const ParamValues& values);
  bool SendUnnamed(std::string_view text, const ParamValues& values);
  // name: the connection's own copy of the statement's name, which stays
  // as long as the connection does (empty for an unnamed statement).
  bool SendStatement(const Statement& stmt, const ParamValues& values, bool& preparing,
                     std::string_view& name);
  // Whether name is prepared on this connection, as far as it knows.
  bool Prepared(std::string_view name) const;
  void ForgetPrepared(std::string_view name);

  // Waits until the server sends something or deadline passes (false
  // then), and reads it: notifications are kept for TakeNotifications, and a
  // message of a session the server ends fails the wait, the connection
  // marked lost. Only while no statement runs.
  Task<Result<bool>> AwaitInput(Clock::time_point deadline);
  // The channels of the notifications read so far, in order; then none.
  std::vector<std::string> TakeNotifications();

  // Ends the waits pending on the socket.
  void CancelWaits();
  // libpq's message for a failed connection, marked ErrConnectionLost.
  Error Failure() const;
  // Unfit for more statements: lost, cancelled or otherwise to be retired.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

 private:
  Connection(pg_conn* conn, boost::asio::any_io_executor executor);

  static Task<Result<std::unique_ptr<Connection>>> Reach(const PoolConfig& config, Context& ctx);
  static Task<Result<std::unique_ptr<Connection>>> Attempt(const PoolConfig& config,
                                                           std::string_view host,
                                                           std::string_view hostaddr,
                                                           std::string_view port, Context& ctx);
  Task<Status> AwaitConnected(std::chrono::seconds timeout);
  Status WatchSocket();

  Task<Status> Prepare(const Statement& stmt);
  Task<Result<std::shared_ptr<pg_result>>> RunPrepared(const Statement& stmt, const Params& params);
  Task<Result<std::shared_ptr<pg_result>>> RunUnnamed(const Statement& stmt, const Params& params);
  Task<Status> CheckBinaryParams(const std::string& name, const ParamValues& values);
  Task<Result<std::shared_ptr<pg_result>>> Finish(bool sent);
  Task<Status> Flush();
  Task<Status> AwaitReadable();

  // The pipeline drives libpq and the socket itself, on its strand.
  friend class Pipeline;
  pg_conn* Native() const { return conn_; }
  boost::asio::posix::stream_descriptor& Socket() { return socket_; }
  // Marks the connection broken and its error ErrConnectionLost.
  Error Lost(Error error);

  pg_conn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  std::shared_ptr<Interrupter> interrupter_;
  // Every statement name used on the connection, with whether it is
  // prepared there. A name stays once known, so that views of it (a
  // pipeline's statements in flight) outlive its being forgotten.
  std::pair<const std::string, bool>& Known(std::string_view name);
  std::unordered_map<std::string, bool, NameHash, std::equal_to<>> names_;
  bool broken_ = false;
  Clock::time_point createdAt_;
  Clock::time_point lastUsedAt_;
};

}  // namespace kestrova::pg::detail
