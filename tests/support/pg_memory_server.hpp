// The database server in memory, as a listening connection sees it: LISTEN,
// NOTIFY and SELECT 1 on connections that wait for their input on the
// manual clock. The server can refuse connections, be deaf (LISTEN runs but
// no notification ever arrives, as behind a pooler in transaction mode),
// leave statements unanswered, and have its connections broken, so that the
// listener's policy is tested without a cluster and without waiting.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/task.hpp"
#include "tests/support/http_memory_connection.hpp"

namespace kestrova::testing {

class MemoryPgConnection;

class MemoryPgServer {
 public:
  // Connections opened while true are refused.
  bool down = false;
  // The opens refused, counted from 1 over the server's life.
  std::set<int> refusedOpens;
  // NOTIFY succeeds but reaches no one.
  bool deaf = false;
  // Statements starting with this never answer until cancelled ("" none).
  std::string unanswered;

  // What happened, in order.
  std::vector<std::string> statements;
  std::vector<ManualClock::time_point> opens;

  // Sends a notification on channel to the connections listening there.
  void Notify(std::string_view channel);
  // Breaks every open connection, as a restart does.
  void BreakAll();
  std::size_t Open() const { return connections_.size(); }
  std::size_t Count(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::count_if(statements.begin(), statements.end(),
                      [prefix](const std::string& sql) { return sql.starts_with(prefix); }));
  }

 private:
  friend class MemoryPgConnection;
  std::vector<MemoryPgConnection*> connections_;
};

class MemoryPgConnection {
 public:
  MemoryPgConnection(MemoryPgServer& server, const boost::asio::any_io_executor& executor)
      : server_(server), wake_(executor), answer_(executor) {
    server_.connections_.push_back(this);
  }
  ~MemoryPgConnection() { std::erase(server_.connections_, this); }
  MemoryPgConnection(const MemoryPgConnection&) = delete;
  MemoryPgConnection& operator=(const MemoryPgConnection&) = delete;

  Task<Status> Execute(Context& ctx, const pg::Statement& stmt, const pg::Params&) {
    const std::string sql(stmt.text);
    server_.statements.push_back(sql);
    if (!server_.unanswered.empty() && sql.starts_with(server_.unanswered)) {
      // Answered by nothing: only the cancellation ends the wait, and breaks
      // the connection, as the real one's does.
      auto cancelled = ctx.OnCancel([this] { answer_.cancel(); });
      if (!ctx.Done()) {
        answer_.expires_at(ManualClock::now() + std::chrono::hours(24));
        co_await answer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      broken_ = true;
      co_return std::unexpected(pg::detail::CanceledError());
    }
    if (broken_ || ctx.Done()) {
      co_return std::unexpected(Lost());
    }
    if (sql.starts_with("LISTEN ")) {
      channels_.insert(sql.substr(7));
    } else if (sql.starts_with("NOTIFY ")) {
      server_.Notify(std::string_view(sql).substr(7));
    }
    co_return Status{};
  }

  // Waits until a notification arrives (true), deadline passes (false), or
  // the connection breaks.
  Task<Result<bool>> AwaitInput(ManualClock::time_point deadline) {
    if (arrived_.empty() && !broken_) {
      wake_.expires_at(deadline);
      co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (std::exchange(cancelled_, false)) {
      co_return std::unexpected(Error("waiting for the server failed: Operation canceled"));
    }
    if (broken_) {
      co_return std::unexpected(Lost());
    }
    if (arrived_.empty()) {
      co_return false;
    }
    notifications_.insert(notifications_.end(), arrived_.begin(), arrived_.end());
    arrived_.clear();
    co_return true;
  }
  std::vector<std::string> TakeNotifications() { return std::exchange(notifications_, {}); }
  void CancelWaits() {
    cancelled_ = true;
    wake_.cancel();
  }

 private:
  friend class MemoryPgServer;
  static Error Lost() {
    return pg::detail::LostError(Error("server closed the connection unexpectedly"));
  }
  void Deliver(std::string_view channel) {
    if (channels_.contains(std::string(channel))) {
      arrived_.emplace_back(channel);
      wake_.cancel();
    }
  }
  void Break() {
    broken_ = true;
    wake_.cancel();
    answer_.cancel();
  }

  MemoryPgServer& server_;
  boost::asio::basic_waitable_timer<ManualClock> wake_;    // input awaited
  boost::asio::basic_waitable_timer<ManualClock> answer_;  // an unanswered statement
  std::set<std::string> channels_;                         // LISTENed on
  std::vector<std::string> arrived_;                       // on the socket, not read yet
  std::vector<std::string> notifications_;                 // read, for TakeNotifications
  bool broken_ = false;
  bool cancelled_ = false;
};

inline void MemoryPgServer::Notify(std::string_view channel) {
  if (deaf) {
    return;
  }
  for (MemoryPgConnection* connection : connections_) {
    connection->Deliver(channel);
  }
}

inline void MemoryPgServer::BreakAll() {
  for (MemoryPgConnection* connection : connections_) {
    connection->Break();
  }
}

// The listener's connections, opened on a MemoryPgServer.
struct MemoryPgConnections {
  using Config = MemoryPgServer*;
  using Connection = MemoryPgConnection;
  static Task<Result<std::unique_ptr<Connection>>> Open(MemoryPgServer* server, Context& ctx) {
    server->opens.push_back(ManualClock::now());
    if (ctx.Done()) {
      co_return std::unexpected(pg::detail::CanceledError());
    }
    if (server->down || server->refusedOpens.contains(static_cast<int>(server->opens.size()))) {
      co_return std::unexpected(pg::detail::LostError(Error("connection refused")));
    }
    co_return std::make_unique<Connection>(*server, co_await boost::asio::this_coro::executor);
  }
};

}  // namespace kestrova::testing
