// The PostgreSQL connection pool every statement of the service runs on. Any
// number of tasks on any threads use it at once; it never blocks a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "internal/platform/adaptive_mutex.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/pipeline.hpp"
#include "internal/platform/pg/retry_policy.hpp"
#include "internal/platform/sync/mutex.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {

namespace detail {
class Connection;
struct PipelinedStatement;
class Waiter;
struct Maintenance;
}  // namespace detail

class Pool : public DBTX, public std::enable_shared_from_this<Pool>, private detail::PipelineHost {
 public:
  struct Stats {
    int total = 0;      // open or being opened
    int idle = 0;       // carrying no statement: idle, or pipelined with none in flight
    int waiting = 0;    // requests waiting for a connection
    int pipelines = 0;  // connections carrying pipelined statements
  };

  // Makes the pool on the awaiting coroutine's I/O context. Connections are
  // opened on demand; the minimum is kept open in the background.
  static Task<Result<std::shared_ptr<Pool>>> Create(PoolConfig config);

  ~Pool() override;

  // Sends one request to the server on a pooled connection and awaits it.
  Task<Status> Ping(Context& ctx);

  // Closes idle connections now and the others when they come back; later
  // operations fail with "closed pool". Callable from any thread, repeatedly.
  void Close() KESTROVA_EXCLUDES(mutex_);

  Stats Stat() const KESTROVA_EXCLUDES(mutex_);
  const PoolConfig& Config() const { return config_; }

  Task<Result<CommandTag>> Exec(Context& ctx, const Statement& stmt, Params params) override;
  Task<Result<Rows>> Query(Context& ctx, const Statement& stmt, Params params) override;
  Task<Row> QueryRow(Context& ctx, const Statement& stmt, Params params) override;
  // On a connection of its own, held until the snapshot ends (pool_snapshot.cpp).
  Task<Result<std::unique_ptr<Snapshot>>> ReadSnapshot(Context& ctx) override;

  struct PrivateTag {};
  Pool(PrivateTag, PoolConfig config, std::shared_ptr<detail::Maintenance> maintenance);

 private:
  using Mutex = AdaptiveMutex;
  using Lock = MutexLock<Mutex>;
  class Lease;
  class Pinned;  // a Snapshot on one leased connection
  using ConnectionPtr = std::unique_ptr<detail::Connection>;
  using StatementPtr = std::shared_ptr<detail::PipelinedStatement>;
  using WaiterPtr = std::shared_ptr<detail::Waiter>;

  // params may be moved from while the statement runs, and are given back.
  // retry: the statement runs again as the retry policy decides.
  Task<Result<std::shared_ptr<pg_result>>> Run(Context& ctx, const Statement& stmt, Params& params,
                                               bool retry = true);
  // One attempt, on a connection of its own or on a pipeline; a failure
  // before the statement reached a server is marked ErrNotSent.
  Task<Result<std::shared_ptr<pg_result>>> ExclusiveOnce(Context& ctx, const Statement& stmt,
                                                         const Params& params);
  Task<Result<std::shared_ptr<pg_result>>> PipelineOnce(Context& ctx, const Statement& stmt,
                                                        Params& params);
  Task<Result<std::shared_ptr<detail::Pipeline>>> JoinPipeline(Context& ctx,
                                                               StatementPtr statement);
  // Queues the statement on a pipeline that takes it at once; poke: the
  // caller is to poke that pipeline once the lock is released. Null when the
  // statement is to have a new pipeline (canGrow) or to wait for room.
  std::shared_ptr<detail::Pipeline> TakePipeline(const StatementPtr& statement,
                                                 const boost::asio::any_io_executor& home,
                                                 bool& canGrow, bool& poke)
      KESTROVA_REQUIRES(mutex_);
  void Enqueue(detail::Pipeline& pipeline, StatementPtr statement) KESTROVA_REQUIRES(mutex_);
  void Abandon(const StatementPtr& statement, const std::shared_ptr<detail::Pipeline>& pipeline)
      KESTROVA_EXCLUDES(mutex_);
  void RemovePipeline(detail::Pipeline& pipeline) KESTROVA_REQUIRES(mutex_);
  // A pipeline has room again: the first waiting request, to be woken once
  // the lock is released, looks once more.
  WaiterPtr RoomFreed() KESTROVA_REQUIRES(mutex_);
  void RetireLeastBusyPipeline() KESTROVA_REQUIRES(mutex_);
  std::shared_ptr<detail::PipelineHost> Host();
  // The witness that the lock is held, for what is the pool's to change
  // under it (a pipeline's booking).
  detail::PoolLockHeld Held() const KESTROVA_REQUIRES(mutex_) { return {}; }

  // A connection for one request alone, waiting when all are in use and
  // having a pipeline retire for it; forPipeline: one for a new pipeline,
  // or none at once when all are in use.
  Task<Result<ConnectionPtr>> Acquire(Context& ctx, bool forPipeline);
  ConnectionPtr TakeIdle(const boost::asio::any_io_executor& home) KESTROVA_REQUIRES(mutex_);
  WaiterPtr Enlist(const boost::asio::any_io_executor& executor) KESTROVA_REQUIRES(mutex_);
  // Waits until the enlisted waiter's connection is handed over, a slot
  // frees up or a pipeline has room; empty for the last, when the caller
  // looks again.
  Task<std::optional<Result<ConnectionPtr>>> AwaitTurn(Context& ctx, WaiterPtr waiter,
                                                       const boost::asio::any_io_executor& home);
  Task<Result<ConnectionPtr>> OpenCounted(Context& ctx, const boost::asio::any_io_executor& home);
  void Release(ConnectionPtr conn) KESTROVA_EXCLUDES(mutex_);
  // Gives up one counted slot, in which a waiting request (returned, to be
  // woken once the lock is released) may open a connection.
  WaiterPtr GiveUpSlot() KESTROVA_REQUIRES(mutex_);
  void Discard() KESTROVA_EXCLUDES(mutex_);
  void CancelWaiter(const WaiterPtr& waiter) KESTROVA_EXCLUDES(mutex_);
  bool Expired(const detail::Connection& conn) const;
  void Maintain() KESTROVA_EXCLUDES(mutex_);
  void Adopt(ConnectionPtr conn) KESTROVA_EXCLUDES(mutex_);

  // What the pool's pipelines ask of it.
  Turn TakeQueued(detail::Pipeline& pipeline, std::vector<StatementPtr>& batch) override
      KESTROVA_EXCLUDES(mutex_);
  void MarkSent(const std::vector<StatementPtr>& batch) override KESTROVA_EXCLUDES(mutex_);
  void Answer(detail::Pipeline& pipeline, const StatementPtr& statement, bool broken) override
      KESTROVA_EXCLUDES(mutex_);
  void FailAll(detail::Pipeline& pipeline, std::deque<StatementPtr>& inflight,
               const Error& error) override KESTROVA_EXCLUDES(mutex_);
  bool Leave(detail::Pipeline& pipeline, bool broken) override KESTROVA_EXCLUDES(mutex_);
  bool StillWanted(detail::Pipeline& pipeline, const detail::Connection& conn) override
      KESTROVA_EXCLUDES(mutex_);
  void GiveBack(ConnectionPtr conn) override KESTROVA_EXCLUDES(mutex_);

  const PoolConfig config_;
  const RetryPolicy retryPolicy_;
  std::shared_ptr<detail::Maintenance> maintenance_;

  // Taken by every statement on every I/O thread, for a few steps each time.
  // It also guards what the waiters, the pipelines' bookings and lives, and
  // the pipelined statements' states hold (see their types).
  mutable Mutex mutex_;
  bool closed_ KESTROVA_GUARDED_BY(mutex_) = false;
  int total_ KESTROVA_GUARDED_BY(mutex_) = 0;
  std::vector<ConnectionPtr> idle_ KESTROVA_GUARDED_BY(mutex_);  // most recently used last
  std::deque<WaiterPtr> waiters_ KESTROVA_GUARDED_BY(mutex_);
  // Connections lent to pipelines; each stays counted in total_.
  std::vector<detail::Pipeline*> pipelines_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace kestrova::pg
