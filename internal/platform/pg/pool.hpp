// The PostgreSQL connection pool every statement of the service runs on. Any
// number of tasks on any threads use it at once; it never blocks a thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/platform/adaptive_mutex.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {

namespace detail {
class Connection;
class Pipeline;
struct PipelinedStatement;
struct Waiter;
struct Maintenance;
}  // namespace detail

class Pool : public DBTX, public std::enable_shared_from_this<Pool> {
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
  void Close();

  Stats Stat() const;
  const PoolConfig& Config() const { return config_; }

  Task<Result<CommandTag>> Exec(Context& ctx, const Statement& stmt, Params params) override;
  Task<Result<Rows>> Query(Context& ctx, const Statement& stmt, Params params) override;
  Task<Row> QueryRow(Context& ctx, const Statement& stmt, Params params) override;

  struct PrivateTag {};
  Pool(PrivateTag, PoolConfig config, std::shared_ptr<detail::Maintenance> maintenance);

 private:
  friend class detail::Pipeline;
  using Mutex = AdaptiveMutex;
  class Lease;
  using ConnectionPtr = std::unique_ptr<detail::Connection>;

  Task<Result<std::shared_ptr<pg_result>>> Run(Context& ctx, const Statement& stmt,
                                               const Params& params);
  Task<Result<std::shared_ptr<pg_result>>> RunPipelined(Context& ctx, const Statement& stmt,
                                                        const Params& params);
  // unsent: the statement failed with its connection before it was sent.
  Task<Result<std::shared_ptr<pg_result>>> PipelineOnce(Context& ctx, const Statement& stmt,
                                                        const Params& params, bool& unsent);
  Task<Result<std::shared_ptr<detail::Pipeline>>> JoinPipeline(
      Context& ctx, std::shared_ptr<detail::PipelinedStatement> statement);
  std::shared_ptr<detail::Pipeline> TakePipeline(
      const std::shared_ptr<detail::PipelinedStatement>& statement,
      const boost::asio::any_io_executor& home, bool& canGrow);
  void PokeQueued(detail::Pipeline& pipeline, std::unique_lock<Mutex>& lock);
  detail::Pipeline* ChoosePipeline(bool slow, const boost::asio::any_io_executor& home,
                                   bool& mayGrow) const;
  void Enqueue(detail::Pipeline& pipeline, std::shared_ptr<detail::PipelinedStatement> statement);
  void Abandon(const std::shared_ptr<detail::PipelinedStatement>& statement,
               const std::shared_ptr<detail::Pipeline>& pipeline);
  void RemovePipeline(detail::Pipeline& pipeline);
  void CapacityFreed(std::unique_lock<Mutex>& lock);
  // A connection for one request alone, waiting when all are in use and
  // having a pipeline retire for it; forPipeline: one for a new pipeline,
  // or none at once when all are in use.
  Task<Result<ConnectionPtr>> Acquire(Context& ctx, bool forPipeline);
  void RetireLeastBusyPipeline();
  Task<std::optional<Result<ConnectionPtr>>> AwaitTurn(Context& ctx, std::unique_lock<Mutex>& lock,
                                                       const boost::asio::any_io_executor& executor,
                                                       const boost::asio::any_io_executor& home);
  Task<Result<ConnectionPtr>> OpenCounted(Context& ctx, const boost::asio::any_io_executor& home);
  void Release(ConnectionPtr conn);
  void Discard(std::unique_lock<Mutex>& lock);
  void CancelWaiter(const std::shared_ptr<detail::Waiter>& waiter);
  bool Expired(const detail::Connection& conn) const;
  void Maintain();
  void Adopt(ConnectionPtr conn);

  const PoolConfig config_;
  std::shared_ptr<detail::Maintenance> maintenance_;

  // Taken by every statement on every I/O thread, for a few steps each time.
  mutable Mutex mutex_;
  bool closed_ = false;
  int total_ = 0;
  std::vector<ConnectionPtr> idle_;  // most recently used last
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
  // Connections lent to pipelines; each stays counted in total_.
  std::vector<detail::Pipeline*> pipelines_;
};

}  // namespace kestrova::pg
