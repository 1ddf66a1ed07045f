#include "internal/platform/pg/pool.hpp"

#include <libpq-fe.h>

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

#include "internal/platform/metrics/db_metrics.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/param_values.hpp"
#include "internal/platform/pg/pipeline.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;
using detail::Connection;

namespace detail {

// A request waiting for a connection. The pool decides its outcome under its
// lock and then wakes it; the channel carries only the wake-up, so a
// connection is never lost in a channel nobody reads.
struct Waiter {
  // kRetry: a pipelined connection has room again; look once more.
  enum class Outcome { kWaiting, kHanded, kSlot, kRetry, kCanceled, kClosed };

  explicit Waiter(asio::any_io_executor executor) : signal(std::move(executor), 1) {}
  void Wake() { signal.try_send(boost::system::error_code{}); }

  Outcome outcome = Outcome::kWaiting;
  std::unique_ptr<Connection> conn;  // with kHanded
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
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

}  // namespace detail

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using Waiter = detail::Waiter;

// Connections belong to the I/O context, not to the strand of whichever
// task happened to create the pool.
asio::any_io_executor IoExecutor(const asio::any_io_executor& executor) {
  using IoExecutorType = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<IoExecutorType>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

void WakeAll(const std::vector<std::shared_ptr<Waiter>>& waiters) {
  for (const auto& waiter : waiters) {
    waiter->Wake();
  }
}

}  // namespace

// Holds a connection for one statement and gives it back on every way out.
class Pool::Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, ConnectionPtr conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool_->Release(std::move(conn_)); }
  Connection* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  ConnectionPtr conn_;
};

Pool::Pool(PrivateTag, PoolConfig config, std::shared_ptr<detail::Maintenance> maintenance)
    : config_(std::move(config)), maintenance_(std::move(maintenance)) {}

Pool::~Pool() {
  Close();
}

Task<Result<std::shared_ptr<Pool>>> Pool::Create(PoolConfig config) {
  if (config.maxConns < 1) {
    co_return std::unexpected(Error("MaxConns must be greater than 0"));
  }
  auto io = IoExecutor(co_await asio::this_coro::executor);
  auto maintenance = std::make_shared<detail::Maintenance>(io);
  auto pool = std::make_shared<Pool>(PrivateTag{}, std::move(config), maintenance);
  auto period = pool->config_.healthCheckPeriod;
  asio::co_spawn(
      maintenance->strand,
      [](std::weak_ptr<Pool> weak, std::shared_ptr<detail::Maintenance> m,
         std::chrono::nanoseconds period) -> Task<void> {
        while (true) {
          if (auto self = weak.lock(); self && !m->stopped) {
            self->Maintain();
          } else {
            co_return;
          }
          if (period.count() <= 0) {
            co_return;
          }
          m->timer.expires_after(period);
          co_await m->timer.async_wait(kUseTuple);
          if (m->stopped) {
            co_return;
          }
        }
      }(pool, maintenance, period),
      asio::detached);
  co_return pool;
}

void Pool::Close() {
  std::vector<ConnectionPtr> idle;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
    for (auto& waiter : waiters_) {
      waiter->outcome = Waiter::Outcome::kClosed;
      waiters.push_back(std::move(waiter));
    }
    waiters_.clear();
    // Pipelines finish what they carry and then close their connections.
    for (detail::Pipeline* p : pipelines_) {
      if (!p->retiring) {
        p->retiring = true;
        p->Poke();
      }
    }
  }
  WakeAll(waiters);
  idle.clear();
  maintenance_->ctx->Cancel();
  asio::post(maintenance_->strand, [m = maintenance_] {
    m->stopped = true;
    m->timer.cancel();
  });
}

Pool::Stats Pool::Stat() const {
  std::lock_guard lock(mutex_);
  int idle = static_cast<int>(idle_.size());
  for (const detail::Pipeline* p : pipelines_) {
    idle += p->outstanding == 0 ? 1 : 0;
  }
  return Stats{total_, idle, static_cast<int>(waiters_.size()),
               static_cast<int>(pipelines_.size())};
}

bool Pool::Expired(const Connection& conn) const {
  return Connection::Clock::now() - conn.createdAt() > config_.maxConnLifetime;
}

Task<Result<Pool::ConnectionPtr>> Pool::Acquire(Context& ctx, bool forPipeline) {
  if (ctx.Done()) {
    co_return std::unexpected(detail::CanceledError());
  }
  auto executor = co_await asio::this_coro::executor;
  auto home = IoExecutor(executor);
  while (true) {
    std::unique_lock lock(mutex_);
    // Reuse the most recently used idle connection that is still sound,
    // preferring one whose waits already complete on this thread.
    while (!closed_ && !idle_.empty()) {
      auto pick = std::prev(idle_.end());
      for (auto it = pick;; --it) {
        if ((*it)->Executor() == home) {
          pick = it;
          break;
        }
        if (it == idle_.begin()) {
          break;
        }
      }
      ConnectionPtr conn = std::move(*pick);
      idle_.erase(pick);
      lock.unlock();
      if (!Expired(*conn) && conn->ProbeIdle()) {
        conn->BindTo(home);
        co_return conn;
      }
      conn.reset();
      lock.lock();
      --total_;
    }
    if (closed_) {
      co_return std::unexpected(detail::PoolClosedError());
    }
    if (total_ < config_.maxConns) {
      ++total_;
      lock.unlock();
      co_return co_await OpenCounted(ctx, home);
    }

    // All connections are in use. A pipeline looks for room on the others
    // instead. A request that needs a connection for itself waits for one,
    // or for a free slot, and has a pipeline retire, so that one comes back
    // even while pipelined statements keep coming.
    if (forPipeline) {
      co_return ConnectionPtr();
    }
    RetireLeastBusyPipeline();
    if (auto turn = co_await AwaitTurn(ctx, lock, executor, home)) {
      co_return std::move(*turn);
    }
  }
}

// Waits until a connection is handed over, a slot frees up or a pipeline has
// room; empty for the last, when the caller looks again. Called with the
// lock held; returns with it released.
Task<std::optional<Result<Pool::ConnectionPtr>>> Pool::AwaitTurn(
    Context& ctx, std::unique_lock<Mutex>& lock, const asio::any_io_executor& executor,
    const asio::any_io_executor& home) {
  auto waiter = std::make_shared<Waiter>(executor);
  waiters_.push_back(waiter);
  lock.unlock();
  {
    auto registration = ctx.OnCancel([weak = weak_from_this(), waiter] {
      if (auto self = weak.lock()) {
        self->CancelWaiter(waiter);
      }
    });
    co_await waiter->signal.async_receive(kUseTuple);
  }
  lock.lock();
  auto outcome = waiter->outcome;
  if (outcome == Waiter::Outcome::kWaiting) {
    std::erase(waiters_, waiter);
  }
  lock.unlock();
  switch (outcome) {
    case Waiter::Outcome::kHanded: {
      ConnectionPtr conn = std::move(waiter->conn);
      conn->BindTo(home);
      co_return conn;
    }
    case Waiter::Outcome::kSlot:
      co_return co_await OpenCounted(ctx, home);
    case Waiter::Outcome::kCanceled:
      co_return std::unexpected(detail::CanceledError());
    case Waiter::Outcome::kClosed:
      co_return std::unexpected(detail::PoolClosedError());
    case Waiter::Outcome::kRetry:
    case Waiter::Outcome::kWaiting:
      break;
  }
  co_return std::nullopt;
}

// Opens a connection for a slot already counted in total_.
Task<Result<Pool::ConnectionPtr>> Pool::OpenCounted(Context& ctx,
                                                    const asio::any_io_executor& home) {
  auto conn = co_await Connection::Open(config_, ctx);
  if (!conn) {
    std::unique_lock lock(mutex_);
    Discard(lock);
  } else {
    (*conn)->BindTo(home);
  }
  co_return conn;
}

// Gives up one counted slot; a waiting request may open a connection in it.
// Unlocks the lock.
void Pool::Discard(std::unique_lock<Mutex>& lock) {
  --total_;
  std::shared_ptr<Waiter> next;
  if (!closed_ && !waiters_.empty()) {
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->outcome = Waiter::Outcome::kSlot;
    ++total_;
  }
  lock.unlock();
  if (next) {
    next->Wake();
  }
}

void Pool::CancelWaiter(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (waiter->outcome != Waiter::Outcome::kWaiting) {
      return;
    }
    std::erase(waiters_, waiter);
    waiter->outcome = Waiter::Outcome::kCanceled;
  }
  waiter->Wake();
}

void Pool::Release(ConnectionPtr conn) {
  // Only a connection that is open, idle (no transaction left open) and not
  // cancelled goes back; the others are closed.
  bool keep = conn->Reusable() && !Expired(*conn);
  std::unique_lock lock(mutex_);
  if (!keep || closed_) {
    Discard(lock);
    conn.reset();
    return;
  }
  lock.unlock();
  conn->MarkUsed();
  Adopt(std::move(conn));
}

// Hands a sound connection to the first waiting request, or keeps it idle.
void Pool::Adopt(ConnectionPtr conn) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    --total_;
    lock.unlock();
    return;
  }
  if (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->outcome = Waiter::Outcome::kHanded;
    next->conn = std::move(conn);
    lock.unlock();
    next->Wake();
    return;
  }
  idle_.push_back(std::move(conn));
}

void Pool::Maintain() {
  std::vector<ConnectionPtr> retired;
  int toOpen = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      return;
    }
    auto now = Connection::Clock::now();
    // Oldest use first, so the idle-time rule trims the least used.
    for (auto it = idle_.begin(); it != idle_.end();) {
      Connection& conn = **it;
      bool idleTooLong =
          now - conn.lastUsedAt() > config_.maxConnIdleTime && total_ > config_.minConns;
      if (Expired(conn) || idleTooLong || !conn.ProbeIdle()) {
        retired.push_back(std::move(*it));
        it = idle_.erase(it);
        --total_;
      } else {
        ++it;
      }
    }
    toOpen = std::max(0, std::min(config_.minConns, config_.maxConns) - total_);
    total_ += toOpen;
  }
  retired.clear();
  for (int i = 0; i < toOpen; ++i) {
    asio::co_spawn(
        maintenance_->executor,
        [](std::shared_ptr<Pool> self, ContextPtr ctx) -> Task<void> {
          auto conn = co_await Connection::Open(self->config_, *ctx);
          if (conn) {
            self->Adopt(std::move(*conn));
          } else {
            std::unique_lock lock(self->mutex_);
            self->Discard(lock);
          }
        }(shared_from_this(), maintenance_->ctx),
        asio::detached);
  }
}

Task<Result<std::shared_ptr<pg_result>>> Pool::Run(Context& ctx, const Statement& named,
                                                   const Params& params) {
  // Behind a transaction pooler each statement runs as the unnamed one,
  // parsed anew, since the next statement may find another server session.
  const Statement stmt = config_.statementMode == StatementMode::Unnamed
                             ? Statement{{}, named.text, named.params, named.slow}
                             : named;
  if (config_.statementMode == StatementMode::Unnamed && detail::HoldsNul(params)) {
    // A value holding a NUL goes in binary form only after the statement's
    // parameter types have been read, a round trip of its own; behind a
    // transaction pooler the next message may reach another server session.
    // No text form of any type admits a NUL, so the pool refuses it as the
    // database would.
    Error refused = detail::NulTextError();
    metrics::StatementFailed(named.name, refused);
    co_return std::unexpected(std::move(refused));
  }
  if (config_.pipelineDepth > 1 && !detail::HoldsNul(params)) {
    co_return co_await metrics::TimedStatement(named.name, RunPipelined(ctx, stmt, params));
  }
  auto self = shared_from_this();
  auto conn = co_await metrics::TimedAcquire(Acquire(ctx, false));
  if (!conn) {
    metrics::StatementFailed(named.name, conn.error());
    co_return std::unexpected(conn.error());
  }
  Lease lease(std::move(self), std::move(*conn));
  co_return co_await metrics::TimedStatement(named.name, lease->Execute(ctx, stmt, params));
}

// The pipelined connection that may take the statement, none at the depth
// limit. Quick statements never join a connection carrying a slow one, and
// prefer a connection of their own thread, the least busy of those: its
// pipeline, the request and the result's hand-over then stay on one thread,
// and statements gather on fewer connections, in deeper batches. Otherwise
// the least busy connection; among equals one of this thread. Slow statements
// take connections of their own, up to half of the maximum; beyond that they
// queue behind each other on those, so that quick statements always find
// connections. mayGrow tells whether the statement may have a new pipeline
// instead.
detail::Pipeline* Pool::ChoosePipeline(bool slow, const asio::any_io_executor& home,
                                       bool& mayGrow) const {
  int slowConnections = 0;
  for (const detail::Pipeline* p : pipelines_) {
    slowConnections += p->slow > 0 ? 1 : 0;
  }
  bool crowded = slow && slowConnections >= std::max(1, config_.maxConns / 2);
  mayGrow = !crowded;
  detail::Pipeline* best = nullptr;
  std::pair<int, int> bestRank;  // the lower the better
  for (detail::Pipeline* p : pipelines_) {
    if (p->retiring || p->outstanding >= config_.pipelineDepth || (p->slow > 0) != crowded) {
      continue;
    }
    int away = p->Executor() == home ? 0 : 1;
    auto rank = slow ? std::pair(p->outstanding, away) : std::pair(away, p->outstanding);
    if (best == nullptr || rank < bestRank) {
      best = p;
      bestRank = rank;
    }
  }
  return best;
}

// Under the lock: makes sure one pipeline is on its way back to the pool.
void Pool::RetireLeastBusyPipeline() {
  detail::Pipeline* pick = nullptr;
  for (detail::Pipeline* p : pipelines_) {
    if (p->retiring) {
      return;
    }
    if (pick == nullptr || p->outstanding < pick->outstanding) {
      pick = p;
    }
  }
  if (pick != nullptr) {
    pick->retiring = true;
    pick->Poke();
  }
}

// Under the lock.
void Pool::Enqueue(detail::Pipeline& pipeline,
                   std::shared_ptr<detail::PipelinedStatement> statement) {
  ++pipeline.outstanding;
  pipeline.used = true;
  pipeline.slow += statement->slow ? 1 : 0;
  pipeline.queue.push_back(std::move(statement));
}

// One call site, in a loop: every co_await's temporaries take room in the
// coroutine's frame, and a small frame is recycled by Asio's per-thread
// cache instead of being allocated.
Task<Result<std::shared_ptr<pg_result>>> Pool::RunPipelined(Context& ctx, const Statement& stmt,
                                                            const Params& params) {
  Result<std::shared_ptr<pg_result>> result = std::shared_ptr<pg_result>();
  bool preparedAgain = false;
  for (int attempt = 0;; ++attempt) {
    bool unsent = false;
    result = co_await PipelineOnce(ctx, stmt, params, unsent);
    if (result) {
      break;
    }
    if (attempt == 0 && unsent) {
      continue;  // its connection broke before it was sent: it runs elsewhere
    }
    // The connection lost the prepared statement (26000) or its plan no
    // longer fits a changed table (0A000): it retires, and the statement
    // runs once more elsewhere, prepared afresh.
    std::string_view code = SqlState(result.error());
    if (preparedAgain || stmt.name.empty() || (code != "26000" && code != "0A000")) {
      break;
    }
    preparedAgain = true;
  }
  co_return result;
}

// Under the lock: queues the statement on a pipeline that may take it at
// once. A quick statement: a pipeline of this thread with room, else (when
// no connection is left to grow on) the least busy with room. A slow one: a
// connection with nothing in flight, else the least busy of those it may
// join once no connection is left. Null when the statement is to have a new
// pipeline (canGrow) or to wait for room.
std::shared_ptr<detail::Pipeline> Pool::TakePipeline(
    const std::shared_ptr<detail::PipelinedStatement>& statement, const asio::any_io_executor& home,
    bool& canGrow) {
  bool mayGrow = true;
  detail::Pipeline* best = ChoosePipeline(statement->slow, home, mayGrow);
  canGrow = mayGrow && (!idle_.empty() || total_ < config_.maxConns);
  bool take = best != nullptr &&
              (!canGrow || (statement->slow ? best->outstanding == 0 : best->Executor() == home));
  if (!take) {
    return nullptr;
  }
  Enqueue(*best, statement);
  return best->shared_from_this();
}

// Makes the pipeline send soon what was queued on it. Unlocks the lock.
void Pool::PokeQueued(detail::Pipeline& pipeline, std::unique_lock<Mutex>& lock) {
  bool poke = !pipeline.poked;
  pipeline.poked = true;
  lock.unlock();
  if (poke) {
    pipeline.Poke();
  }
}

// The statement's way onto a pipeline when none could take it at once: a
// new pipeline on an idle or new connection, or a wait for room.
Task<Result<std::shared_ptr<detail::Pipeline>>> Pool::JoinPipeline(
    Context& ctx, std::shared_ptr<detail::PipelinedStatement> statement) {
  using detail::Pipeline;
  auto executor = co_await asio::this_coro::executor;
  auto home = IoExecutor(executor);
  while (true) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      co_return std::unexpected(detail::PoolClosedError());
    }
    bool canGrow = false;
    if (auto target = TakePipeline(statement, home, canGrow)) {
      PokeQueued(*target, lock);
      co_return target;
    }
    ConnectionPtr conn;
    if (canGrow) {
      lock.unlock();
      auto acquired = co_await Acquire(ctx, true);
      if (!acquired) {
        co_return std::unexpected(acquired.error());
      }
      if (!*acquired) {
        continue;  // the last connection went meanwhile
      }
      conn = std::move(*acquired);
    } else {
      auto turn = co_await AwaitTurn(ctx, lock, executor, home);
      if (!turn) {
        continue;
      }
      if (!*turn) {
        co_return std::unexpected(turn->error());
      }
      conn = std::move(**turn);
    }
    auto target = std::make_shared<Pipeline>(std::move(conn), shared_from_this(), home);
    lock.lock();
    pipelines_.push_back(target.get());
    Enqueue(*target, statement);
    target->poked = true;
    lock.unlock();
    target->Start();
    co_return target;
  }
}

Task<Result<std::shared_ptr<pg_result>>> Pool::PipelineOnce(Context& ctx, const Statement& stmt,
                                                            const Params& params, bool& unsent) {
  using detail::Pipeline;
  using State = detail::PipelinedStatement::State;
  if (ctx.Done()) {
    co_return std::unexpected(detail::CanceledError());
  }
  auto executor = co_await asio::this_coro::executor;
  // From Asio's per-thread cache of freed blocks, as its own operations are.
  auto statement = std::allocate_shared<detail::PipelinedStatement>(
      asio::recycling_allocator<detail::PipelinedStatement>(), stmt, params);
  detail::PipelinedStatement::Signal signal(executor, 1);
  statement->signal = &signal;
  // The statement stops pointing at the channel before the channel goes,
  // also when this frame is destroyed without being resumed (I/O threads
  // that stop with requests still waiting).
  struct Detach {
    std::shared_ptr<Pool> pool;
    detail::PipelinedStatement* statement;
    bool done = false;
    ~Detach() {
      if (!done) {
        std::lock_guard lock(pool->mutex_);
        statement->signal = nullptr;
        statement->result = std::shared_ptr<pg_result>();  // it holds the statement
      }
    }
  } detach{shared_from_this(), statement.get()};
  std::shared_ptr<Pipeline> target;
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      co_return std::unexpected(detail::PoolClosedError());
    }
    bool canGrow = false;
    target = TakePipeline(statement, IoExecutor(executor), canGrow);
    if (target) {
      PokeQueued(*target, lock);
    }
  }
  if (!target) {
    auto joined = co_await JoinPipeline(ctx, statement);
    if (!joined) {
      co_return std::unexpected(std::move(joined.error()));
    }
    target = std::move(*joined);
  }

  {
    auto registration = ctx.OnCancel([weak = weak_from_this(), statement, target] {
      if (auto self = weak.lock()) {
        self->Abandon(statement, target);
      }
    });
    co_await signal.async_receive(kUseTuple);
  }
  std::lock_guard lock(mutex_);
  statement->signal = nullptr;
  detach.done = true;
  if (statement->abandoned || statement->state != State::kDone) {
    statement->result = std::shared_ptr<pg_result>();
    co_return std::unexpected(detail::CanceledError());
  }
  unsent = statement->unsent;
  co_return std::move(statement->result);
}

// The request went away: a queued statement is dropped; one being sent or
// sent is answered at once, and its result is read and dropped later.
void Pool::Abandon(const std::shared_ptr<detail::PipelinedStatement>& statement,
                   const std::shared_ptr<detail::Pipeline>& pipeline) {
  using State = detail::PipelinedStatement::State;
  std::unique_lock lock(mutex_);
  if (statement->state == State::kDone || statement->abandoned) {
    return;
  }
  statement->abandoned = true;
  if (statement->state == State::kSending) {
    return;  // the pipeline answers it once it is sent
  }
  if (statement->state == State::kQueued) {
    std::erase(pipeline->queue, statement);
    --pipeline->outstanding;
    pipeline->slow -= statement->slow ? 1 : 0;
    statement->state = State::kDone;
    statement->Wake();
    CapacityFreed(lock);
  } else {
    statement->Wake();
  }
}

// Under the lock.
void Pool::RemovePipeline(detail::Pipeline& pipeline) {
  pipeline.left = true;
  std::erase(pipelines_, &pipeline);
}

// A pipeline has room again: the first waiting request looks once more.
// Unlocks the lock.
void Pool::CapacityFreed(std::unique_lock<Mutex>& lock) {
  std::shared_ptr<Waiter> next;
  if (!waiters_.empty()) {
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->outcome = Waiter::Outcome::kRetry;
  }
  lock.unlock();
  if (next) {
    next->Wake();
  }
}

Task<Status> Pool::Ping(Context& ctx) {
  auto result = co_await Run(ctx, Statement{"", "-- ping"}, Params{});
  if (!result) {
    co_return std::unexpected(result.error());
  }
  co_return Status{};
}

Task<Result<CommandTag>> Pool::Exec(Context& ctx, const Statement& stmt, Params params) {
  auto result = co_await Run(ctx, stmt, params);
  if (!result) {
    co_return std::unexpected(result.error());
  }
  const char* tag = *result ? PQcmdStatus(result->get()) : "";
  co_return CommandTag{tag != nullptr ? tag : ""};
}

Task<Result<Rows>> Pool::Query(Context& ctx, const Statement& stmt, Params params) {
  auto result = co_await Run(ctx, stmt, params);
  if (!result) {
    co_return std::unexpected(result.error());
  }
  co_return Rows(std::move(*result));
}

Task<Row> Pool::QueryRow(Context& ctx, const Statement& stmt, Params params) {
  co_return Row(co_await Query(ctx, stmt, std::move(params)));
}

}  // namespace kestrova::pg
