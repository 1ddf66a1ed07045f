// The pool's parts shared by its files (pool.cpp: connections and waiting
// requests; pool_statements.cpp: running a statement, its attempts, alone or
// on a pipeline; pool_pipelines.cpp: the pipelines' bookkeeping, what the
// pool does for them as their host). Not for use outside the pool.
#pragma once

#include <libpq-fe.h>

#include "internal/platform/pg/pool.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <span>

#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/observer.hpp"
#include "internal/platform/pg/param_values.hpp"
#include "internal/platform/pg/pipeline.hpp"
#include "internal/platform/pg/pipeline_choice.hpp"

namespace kestrova::pg {
namespace detail {

namespace asio = boost::asio;

// A request waiting for a connection. The pool decides its outcome (and
// hands over a connection) under its lock and then wakes it; the channel
// carries only the wake-up, so a connection is never lost in a channel
// nobody reads. What the pool and the waiting request share is reached only
// through the witness of the pool's lock.
class Waiter {
 public:
  // kRetry: a pipelined connection has room again; look once more.
  enum class Outcome { kWaiting, kHanded, kSlot, kRetry, kCanceled, kClosed };

  explicit Waiter(asio::any_io_executor executor) : signal_(std::move(executor), 1) {}

  // Once, for a waiter taken off the pool's list.
  void Decide(Outcome decided, const PoolLockHeld&) {
    KESTROVA_ASSERT(outcome_ == Outcome::kWaiting && decided != Outcome::kWaiting,
                    "a waiter's outcome is decided once");
    outcome_ = decided;
  }
  // Decides kHanded, with the connection handed over.
  void Hand(std::unique_ptr<Connection> conn, const PoolLockHeld& held) {
    Decide(Outcome::kHanded, held);
    conn_ = std::move(conn);
  }
  Outcome outcome(const PoolLockHeld&) const { return outcome_; }
  std::unique_ptr<Connection> TakeConnection(const PoolLockHeld&) { return std::move(conn_); }

  // The wake-up, sent once the lock is released and awaited by the request.
  void Wake() { signal_.try_send(boost::system::error_code{}); }
  auto AwaitWake() { return signal_.async_receive(asio::as_tuple(asio::use_awaitable)); }

 private:
  Outcome outcome_ = Outcome::kWaiting;
  std::unique_ptr<Connection> conn_;  // with kHanded
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal_;
};

// The background work: keeping the minimum open and retiring connections
// that outlived their lifetime or idle time. Runs on its own strand.
struct Maintenance {
  explicit Maintenance(asio::any_io_executor io)
      : executor(io), strand(asio::make_strand(io)), timer(strand), ctx(Context::Background()) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // touched only on the strand
  bool stopped = false;      // touched only on the strand
  ContextPtr ctx;            // cancelled on Close, ends background connects
};

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Connections belong to the I/O context, not to the strand of whichever
// task happened to create the pool.
inline asio::any_io_executor IoExecutor(const asio::any_io_executor& executor) {
  using IoExecutorType = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<IoExecutorType>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

inline void WakeAll(const std::vector<std::shared_ptr<Waiter>>& waiters) {
  for (const auto& waiter : waiters) {
    waiter->Wake();
  }
}

// A pipeline as the pool's choices see it; under the pool's lock.
inline PipelineLoad LoadOf(const Pipeline& p, const PoolLockHeld& held) {
  const Pipeline::Booking& booking = p.booking(held);
  return PipelineLoad{p.life() != Pipeline::Life::kActive, booking.outstanding, booking.slow};
}

// Wakes a waiter chosen under the lock, once it is released.
inline void WakeNext(const std::shared_ptr<Waiter>& next) {
  if (next) {
    next->Wake();
  }
}

}  // namespace detail

// Holds a connection for one statement and gives it back on every way out.
class Pool::Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, ConnectionPtr conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool_->Release(std::move(conn_)); }
  detail::Connection* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  ConnectionPtr conn_;
};

}  // namespace kestrova::pg
