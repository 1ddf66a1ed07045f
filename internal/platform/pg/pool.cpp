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
#include <span>

#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/observer.hpp"
#include "internal/platform/pg/param_values.hpp"
#include "internal/platform/pg/pipeline.hpp"
#include "internal/platform/pg/pipeline_choice.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;
using detail::Connection;

namespace detail {

// A request waiting for a connection. The pool decides its outcome (and
// hands over conn) under its lock and then wakes it; the channel carries only the wake-up, so a
// connection is never lost in a channel nobody reads.
struct Waiter {
  // kRetry: a pipelined connection has room again; look once more.
  enum class Outcome { kWaiting, kHanded, kSlot, kRetry, kCanceled, kClosed };

  explicit Waiter(asio::any_io_executor executor) : signal(std::move(executor), 1) {}
  // Under the pool's lock, once, for a waiter taken off the pool's list.
  void Decide(Outcome decided) {
    KESTROVA_ASSERT(outcome == Outcome::kWaiting && decided != Outcome::kWaiting,
                    "a waiter's outcome is decided once");
    outcome = decided;
  }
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

// A pipeline as the pool's choices see it; under the pool's lock.
detail::PipelineLoad LoadOf(const detail::Pipeline& p, const detail::PoolLockHeld& held) {
  const detail::Pipeline::Booking& booking = p.booking(held);
  return detail::PipelineLoad{p.life() != detail::Pipeline::Life::kActive, booking.outstanding,
                              booking.slow};
}

// Wakes a waiter chosen under the lock, once it is released.
void WakeNext(const std::shared_ptr<Waiter>& next) {
  if (next) {
    next->Wake();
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
    : config_(std::move(config)),
      retryPolicy_{.window = config_.retryWindow, .mostPreparesAgain = config_.maxConns + 1},
      maintenance_(std::move(maintenance)) {}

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
  std::vector<std::shared_ptr<detail::Pipeline>> retiring;
  {
    Lock lock(mutex_);
    if (closed_) {
      return;
    }
    closed_ = true;
    idle.swap(idle_);
    total_ -= static_cast<int>(idle.size());
    for (auto& waiter : waiters_) {
      waiter->Decide(Waiter::Outcome::kClosed);
      waiters.push_back(std::move(waiter));
    }
    waiters_.clear();
    // Pipelines finish what they carry and then close their connections.
    for (detail::Pipeline* p : pipelines_) {
      if (p->life() == detail::Pipeline::Life::kActive) {
        p->Become(detail::Pipeline::Life::kRetiring);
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
  Lock lock(mutex_);
  int idle = static_cast<int>(idle_.size());
  for (const detail::Pipeline* p : pipelines_) {
    idle += p->booking(Held()).outstanding == 0 ? 1 : 0;
  }
  return Stats{total_, idle, static_cast<int>(waiters_.size()),
               static_cast<int>(pipelines_.size())};
}

bool Pool::Expired(const Connection& conn) const {
  return Connection::Clock::now() - conn.createdAt() > config_.maxConnLifetime;
}

// The most recently used idle connection, preferring one whose waits already
// complete on this thread; there must be one.
Pool::ConnectionPtr Pool::TakeIdle(const asio::any_io_executor& home) {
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
  return conn;
}

Task<Result<Pool::ConnectionPtr>> Pool::Acquire(Context& ctx, bool forPipeline) {
  if (ctx.Done()) {
    co_return std::unexpected(detail::CanceledError());
  }
  auto executor = co_await asio::this_coro::executor;
  auto home = IoExecutor(executor);
  while (true) {
    ConnectionPtr idle;
    bool open = false;
    std::shared_ptr<Waiter> waiter;
    {
      Lock lock(mutex_);
      if (closed_) {
        co_return std::unexpected(detail::PoolClosedError());
      }
      if (!idle_.empty()) {
        idle = TakeIdle(home);
      } else if (total_ < config_.maxConns) {
        ++total_;
        open = true;
      } else if (forPipeline) {
        // All connections are in use: a pipeline looks for room on the
        // others instead.
        co_return ConnectionPtr();
      } else {
        // A request that needs a connection for itself waits for one, or
        // for a free slot, and has a pipeline retire, so that one comes
        // back even while pipelined statements keep coming.
        RetireLeastBusyPipeline();
        waiter = Enlist(executor);
      }
    }
    if (idle) {
      // Reused only while still sound.
      if (!Expired(*idle) && idle->ProbeIdle()) {
        idle->BindTo(home);
        co_return idle;
      }
      idle.reset();
      Lock lock(mutex_);
      --total_;
      continue;
    }
    if (open) {
      co_return co_await OpenCounted(ctx, home);
    }
    if (auto turn = co_await AwaitTurn(ctx, std::move(waiter), home)) {
      co_return std::move(*turn);
    }
  }
}

std::shared_ptr<Waiter> Pool::Enlist(const asio::any_io_executor& executor) {
  auto waiter = std::make_shared<Waiter>(executor);
  waiters_.push_back(waiter);
  return waiter;
}

Task<std::optional<Result<Pool::ConnectionPtr>>> Pool::AwaitTurn(
    Context& ctx, std::shared_ptr<Waiter> waiter, const asio::any_io_executor& home) {
  {
    auto registration = ctx.OnCancel([weak = weak_from_this(), waiter] {
      if (auto self = weak.lock()) {
        self->CancelWaiter(waiter);
      }
    });
    co_await waiter->signal.async_receive(kUseTuple);
  }
  Waiter::Outcome outcome = Waiter::Outcome::kWaiting;
  ConnectionPtr conn;
  {
    Lock lock(mutex_);
    outcome = waiter->outcome;
    if (outcome == Waiter::Outcome::kWaiting) {
      std::erase(waiters_, waiter);
    }
    conn = std::move(waiter->conn);
  }
  switch (outcome) {
    case Waiter::Outcome::kHanded:
      conn->BindTo(home);
      co_return conn;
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
    Discard();
  } else {
    (*conn)->BindTo(home);
  }
  co_return conn;
}

std::shared_ptr<Waiter> Pool::GiveUpSlot() {
  --total_;
  std::shared_ptr<Waiter> next;
  if (!closed_ && !waiters_.empty()) {
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->Decide(Waiter::Outcome::kSlot);
    ++total_;
  }
  return next;
}

void Pool::Discard() {
  std::shared_ptr<Waiter> next;
  {
    Lock lock(mutex_);
    next = GiveUpSlot();
  }
  WakeNext(next);
}

void Pool::CancelWaiter(const std::shared_ptr<Waiter>& waiter) {
  {
    Lock lock(mutex_);
    if (waiter->outcome != Waiter::Outcome::kWaiting) {
      return;
    }
    std::erase(waiters_, waiter);
    waiter->Decide(Waiter::Outcome::kCanceled);
  }
  waiter->Wake();
}

void Pool::Release(ConnectionPtr conn) {
  // Only a connection that is open, idle (no transaction left open) and not
  // cancelled goes back; the others are closed.
  const bool keep = conn->Reusable() && !Expired(*conn);
  bool discard = false;
  std::shared_ptr<Waiter> next;
  {
    Lock lock(mutex_);
    discard = !keep || closed_;
    if (discard) {
      next = GiveUpSlot();
    }
  }
  if (discard) {
    WakeNext(next);
    conn.reset();
    return;
  }
  conn->MarkUsed();
  Adopt(std::move(conn));
}

// Hands a sound connection to the first waiting request, or keeps it idle.
void Pool::Adopt(ConnectionPtr conn) {
  std::shared_ptr<Waiter> next;
  {
    Lock lock(mutex_);
    if (closed_) {
      --total_;
      return;  // closed once the lock is released
    }
    if (waiters_.empty()) {
      idle_.push_back(std::move(conn));
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->Decide(Waiter::Outcome::kHanded);
    next->conn = std::move(conn);
  }
  next->Wake();
}

void Pool::Maintain() {
  std::vector<ConnectionPtr> retired;
  int toOpen = 0;
  {
    Lock lock(mutex_);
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
            self->Discard();
          }
        }(shared_from_this(), maintenance_->ctx),
        asio::detached);
  }
}

Task<Result<std::shared_ptr<pg_result>>> Pool::Run(Context& ctx, const Statement& named,
                                                   Params& params, bool retry) {
  // Behind a transaction pooler each statement runs as the unnamed one,
  // parsed anew, since the next statement may find another server session.
  Statement stmt = named;
  if (config_.statementMode == StatementMode::Unnamed) {
    stmt.name = {};
  }
  if (config_.statementMode == StatementMode::Unnamed && detail::HoldsNul(params)) {
    // A value holding a NUL goes in binary form only after the statement's
    // parameter types have been read, a round trip of its own; behind a
    // transaction pooler the next message may reach another server session.
    // No text form of any type admits a NUL, so the pool refuses it as the
    // database would.
    Error refused = detail::NulTextError();
    detail::StatementRefused(named.name, refused);
    co_return std::unexpected(std::move(refused));
  }
  co_return co_await detail::TimedStatement(named.name, RunAttempts(ctx, stmt, params, retry));
}

namespace {

// Waits for pause, or less when ctx is cancelled first. The cancellation may
// come from another thread, so it reaches the timer through its executor.
Task<void> Pause(Context& ctx, std::chrono::milliseconds pause) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, pause);
  auto registration =
      ctx.OnCancel([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  co_await timer->async_wait(kUseTuple);
}

}  // namespace

// Every attempt and every decision on a next one (retry_policy.hpp). One
// call site for the attempt, in a loop: every co_await's temporaries take
// room in the coroutine's frame, and a small frame is recycled by Asio's
// per-thread cache instead of being allocated.
Task<Result<std::shared_ptr<pg_result>>> Pool::RunAttempts(Context& ctx, const Statement& stmt,
                                                           Params& params, bool retry) {
  using Clock = std::chrono::steady_clock;
  // Texts holding a NUL need their statement's parameter types first, and
  // run on a connection of their own.
  const bool pipelined = config_.pipelineDepth > 1 && !detail::HoldsNul(params);
  Result<std::shared_ptr<pg_result>> result = std::shared_ptr<pg_result>();
  Attempts attempts{.made = 0, .preparedAgain = 0};
  Clock::time_point firstFailure;
  while (true) {
    ++attempts.made;
    Task<Result<std::shared_ptr<pg_result>>> attempt =
        pipelined ? PipelineOnce(ctx, stmt, params) : ExclusiveOnce(ctx, stmt, params);
    result = co_await std::move(attempt);
    if (result || !retry) {
      break;
    }
    const auto now = Clock::now();
    if (attempts.made == 1) {
      firstFailure = now;
    }
    const Decision decision =
        NextAttempt(retryPolicy_, stmt, Classify(result.error()), attempts, now - firstFailure);
    if (decision.next == Next::kDone || ctx.Done()) {
      break;
    }
    attempts.preparedAgain += decision.next == Next::kPrepareAgain ? 1 : 0;
    if (decision.next == Next::kAfterPause) {
      co_await Pause(ctx, decision.pause);
      if (ctx.Done()) {
        break;  // the last failure is the outcome
      }
    }
  }
  co_return result;
}

Task<Result<std::shared_ptr<pg_result>>> Pool::ExclusiveOnce(Context& ctx, const Statement& stmt,
                                                             const Params& params) {
  auto self = shared_from_this();
  auto conn = co_await detail::TimedAcquire(Acquire(ctx, false));
  if (!conn) {
    detail::StatementRefused(stmt.name, conn.error());
    co_return std::unexpected(detail::NotSentError(std::move(conn.error())));
  }
  Lease lease(std::move(self), std::move(*conn));
  co_return co_await lease->Execute(ctx, stmt, params);
}

std::shared_ptr<detail::PipelineHost> Pool::Host() {
  return std::shared_ptr<detail::PipelineHost>(shared_from_this(), this);
}

// Makes sure one pipeline is on its way back to the pool.
void Pool::RetireLeastBusyPipeline() {
  const std::span<detail::Pipeline* const> pipelines(pipelines_);
  auto pick = detail::PipelineToRetire(pipelines.size(), [pipelines, held = Held()](std::size_t i) {
    return LoadOf(*pipelines[i], held);
  });
  if (pick) {
    pipelines_[*pick]->Become(detail::Pipeline::Life::kRetiring);
    pipelines_[*pick]->Poke();
  }
}

void Pool::Enqueue(detail::Pipeline& pipeline, StatementPtr statement) {
  detail::Pipeline::Booking& booking = pipeline.booking(Held());
  ++booking.outstanding;
  booking.used = true;
  booking.slow += statement->stmt.slow ? 1 : 0;
  booking.queue.push_back(std::move(statement));
}

std::shared_ptr<detail::Pipeline> Pool::TakePipeline(const StatementPtr& statement,
                                                     const asio::any_io_executor& home,
                                                     bool& canGrow, bool& poke) {
  const detail::PipelineDemand demand{
      .slow = statement->stmt.slow,
      .maxConns = config_.maxConns,
      .depth = config_.pipelineDepth,
      .connectionLeft = !idle_.empty() || total_ < config_.maxConns,
  };
  const std::span<detail::Pipeline* const> pipelines(pipelines_);
  const auto choice = detail::ChoosePipeline(
      demand, pipelines.size(),
      [pipelines, held = Held()](std::size_t i) { return LoadOf(*pipelines[i], held); },
      [pipelines, &home](std::size_t i) { return pipelines[i]->Executor() == home; });
  canGrow = choice.grow;
  if (!choice.join) {
    return nullptr;
  }
  detail::Pipeline& target = *pipelines_[*choice.join];
  Enqueue(target, statement);
  poke = !target.booking(Held()).poked;
  target.booking(Held()).poked = true;
  return target.shared_from_this();
}

// The statement's way onto a pipeline when none could take it at once: a
// new pipeline on an idle or new connection, or a wait for room.
Task<Result<std::shared_ptr<detail::Pipeline>>> Pool::JoinPipeline(Context& ctx,
                                                                   StatementPtr statement) {
  using detail::Pipeline;
  auto executor = co_await asio::this_coro::executor;
  auto home = IoExecutor(executor);
  while (true) {
    bool canGrow = false;
    bool poke = false;
    std::shared_ptr<Pipeline> joined;
    std::shared_ptr<Waiter> waiter;
    {
      Lock lock(mutex_);
      if (closed_) {
        co_return std::unexpected(detail::PoolClosedError());
      }
      joined = TakePipeline(statement, home, canGrow, poke);
      if (!joined && !canGrow) {
        waiter = Enlist(executor);
      }
    }
    if (joined) {
      if (poke) {
        joined->Poke();
      }
      co_return joined;
    }
    ConnectionPtr conn;
    if (canGrow) {
      auto acquired = co_await Acquire(ctx, true);
      if (!acquired) {
        co_return std::unexpected(acquired.error());
      }
      if (!*acquired) {
        continue;  // the last connection went meanwhile
      }
      conn = std::move(*acquired);
    } else {
      auto turn = co_await AwaitTurn(ctx, std::move(waiter), home);
      if (!turn) {
        continue;
      }
      if (!*turn) {
        co_return std::unexpected(turn->error());
      }
      conn = std::move(**turn);
    }
    std::shared_ptr<Pipeline> target;
    std::vector<WaiterPtr> roomFor;
    {
      Lock lock(mutex_);
      // The pool may have closed while the connection was being had: no
      // pipeline is made on a closed pool.
      if (!closed_) {
        target = std::make_shared<Pipeline>(std::move(conn), Host(), home);
        pipelines_.push_back(target.get());
        Enqueue(*target, statement);
        target->booking(Held()).poked = true;
        // Requests waiting for room may take what this one leaves.
        for (int room = config_.pipelineDepth - 1; room > 0; --room) {
          if (WaiterPtr next = RoomFreed()) {
            roomFor.push_back(std::move(next));
          }
        }
      }
    }
    if (!target) {
      Release(std::move(conn));
      co_return std::unexpected(detail::PoolClosedError());
    }
    WakeAll(roomFor);
    target->Start();
    co_return target;
  }
}

Task<Result<std::shared_ptr<pg_result>>> Pool::PipelineOnce(Context& ctx, const Statement& stmt,
                                                            Params& params) {
  using detail::Pipeline;
  using State = detail::PipelinedStatement::State;
  if (ctx.Done()) {
    co_return std::unexpected(detail::CanceledError());
  }
  auto executor = co_await asio::this_coro::executor;
  // From Asio's per-thread cache of freed blocks, as its own operations are.
  // The statement holds the parameters while it runs; they come back after.
  auto statement = std::allocate_shared<detail::PipelinedStatement>(
      asio::recycling_allocator<detail::PipelinedStatement>(), stmt, std::move(params));
  detail::PipelinedStatement::Signal signal(executor, 1);
  statement->signal = &signal;
  std::shared_ptr<Pipeline> target;  // once the statement is queued on it
  // When this frame is destroyed without being resumed (an I/O thread that
  // stops with requests still waiting), the statement stops pointing at the
  // channel before the channel goes, and its request has gone away: a
  // statement still queued is dropped, one on its way is read and dropped.
  struct Detach {
    std::shared_ptr<Pool> pool;
    const StatementPtr& statement;
    const std::shared_ptr<Pipeline>& target;
    bool done = false;
    ~Detach() {
      if (done) {
        return;
      }
      {
        Lock lock(pool->mutex_);
        statement->signal = nullptr;
        statement->result = std::shared_ptr<pg_result>();  // it holds the statement
      }
      if (target) {
        pool->Abandon(statement, target);
      }
    }
  } detach{shared_from_this(), statement, target};
  bool poke = false;
  {
    Lock lock(mutex_);
    if (closed_) {
      params = std::move(statement->params);
      co_return std::unexpected(detail::PoolClosedError());
    }
    bool canGrow = false;
    target = TakePipeline(statement, IoExecutor(executor), canGrow, poke);
  }
  if (target && poke) {
    target->Poke();
  }
  if (!target) {
    auto joined = co_await JoinPipeline(ctx, statement);
    if (!joined) {
      params = std::move(statement->params);
      co_return std::unexpected(detail::NotSentError(std::move(joined.error())));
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
  // Woken, the statement is past its sending: the parameters are free again.
  Lock lock(mutex_);
  statement->signal = nullptr;
  detach.done = true;
  params = std::move(statement->params);
  if (statement->state != State::kAnswered && statement->state != State::kUnsent) {
    statement->result = std::shared_ptr<pg_result>();
    co_return std::unexpected(detail::CanceledError());
  }
  if (statement->state == State::kUnsent && !statement->result) {
    co_return std::unexpected(detail::NotSentError(std::move(statement->result.error())));
  }
  co_return std::move(statement->result);
}

// The request went away: a queued statement is dropped; one being sent or
// sent is answered at once, and its result is read and dropped later.
void Pool::Abandon(const StatementPtr& statement,
                   const std::shared_ptr<detail::Pipeline>& pipeline) {
  using State = detail::PipelinedStatement::State;
  std::shared_ptr<Waiter> next;
  {
    Lock lock(mutex_);
    switch (statement->state) {
      case State::kQueued: {
        detail::Pipeline::Booking& booking = pipeline->booking(Held());
        std::erase(booking.queue, statement);
        --booking.outstanding;
        booking.slow -= statement->stmt.slow ? 1 : 0;
        statement->Become(State::kDropped);
        statement->Wake();
        next = RoomFreed();
        break;
      }
      case State::kSending:
        statement->Become(State::kSendingAbandoned);  // answered once it is sent
        break;
      case State::kSent:
        statement->Become(State::kAbandoned);
        statement->Wake();
        break;
      default:
        break;  // answered already, or abandoned
    }
  }
  WakeNext(next);
}

void Pool::RemovePipeline(detail::Pipeline& pipeline) {
  std::erase(pipelines_, &pipeline);
}

std::shared_ptr<Waiter> Pool::RoomFreed() {
  std::shared_ptr<Waiter> next;
  if (!waiters_.empty()) {
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->Decide(Waiter::Outcome::kRetry);
  }
  return next;
}

detail::PipelineHost::Turn Pool::TakeQueued(detail::Pipeline& pipeline,
                                            std::vector<StatementPtr>& batch) {
  using Life = detail::Pipeline::Life;
  Lock lock(mutex_);
  const Life life = pipeline.life();
  if (life != Life::kActive && life != Life::kRetiring) {
    return Turn::kOver;
  }
  detail::Pipeline::Booking& booking = pipeline.booking(Held());
  booking.poked = false;
  for (auto& s : booking.queue) {
    s->Become(detail::PipelinedStatement::State::kSending);
    batch.push_back(std::move(s));
  }
  booking.queue.clear();
  if (!batch.empty()) {
    return Turn::kSend;
  }
  return life == Life::kRetiring ? Turn::kRetiring : Turn::kNone;
}

void Pool::MarkSent(const std::vector<StatementPtr>& batch) {
  using State = detail::PipelinedStatement::State;
  Lock lock(mutex_);
  for (const auto& s : batch) {
    if (s->state == State::kSending) {
      s->Become(State::kSent);
    } else {
      // Its request went away while it was being sent: answered now; its
      // result is read and dropped when it comes.
      s->Become(State::kAbandoned);
      s->Wake();
    }
  }
}

void Pool::Answer(detail::Pipeline& pipeline, const StatementPtr& s, bool broken) {
  using State = detail::PipelinedStatement::State;
  std::shared_ptr<Waiter> next;
  {
    Lock lock(mutex_);
    detail::Pipeline::Booking& booking = pipeline.booking(Held());
    --booking.outstanding;
    booking.slow -= s->stmt.slow ? 1 : 0;
    if (broken && pipeline.life() == detail::Pipeline::Life::kActive) {
      pipeline.Become(detail::Pipeline::Life::kRetiring);
    }
    if (s->state == State::kSent) {
      // Until the request takes it, the result holds the statement that
      // holds it; the request takes it, or drops it when it never resumes.
      // Every statement has a result of its own; a sync point without one
      // (a segment the server skipped as its session ended) is no empty
      // answer.
      s->result =
          s->error  ? Result<std::shared_ptr<pg_result>>(std::unexpected(*s->error))
          : s->last ? Result<std::shared_ptr<pg_result>>(std::shared_ptr<pg_result>(s, s->last))
                    : Result<std::shared_ptr<pg_result>>(std::unexpected(detail::NoResultError()));
      s->Become(State::kAnswered);
      s->Wake();
    } else {
      s->Become(State::kDropped);
    }
    next = RoomFreed();
  }
  WakeNext(next);
}

void Pool::FailAll(detail::Pipeline& pipeline, std::deque<StatementPtr>& inflight,
                   const Error& error) {
  using State = detail::PipelinedStatement::State;
  // The requests waiting for room are woken once the connection is given
  // back: the first of them gets its slot, and the pipeline it makes takes
  // as many of the others as it has room for.
  Lock lock(mutex_);
  RemovePipeline(pipeline);
  pipeline.Become(detail::Pipeline::Life::kFailed);
  detail::Pipeline::Booking& booking = pipeline.booking(Held());
  // Statements still queued never reached the server: their requests try
  // another connection.
  for (auto& s : booking.queue) {
    s->result = std::unexpected(error);
    s->Become(State::kUnsent);
    s->Wake();
  }
  for (auto& s : inflight) {
    if (s->state == State::kSent) {
      s->result = std::unexpected(error);
      s->Become(State::kAnswered);
      s->Wake();
    } else {
      s->Become(State::kDropped);
    }
  }
  booking.outstanding -= static_cast<int>(booking.queue.size() + inflight.size());
  for (const auto* list : {&booking.queue, &inflight}) {
    for (const auto& s : *list) {
      booking.slow -= s->stmt.slow ? 1 : 0;
    }
  }
  booking.queue.clear();
  inflight.clear();
}

bool Pool::Leave(detail::Pipeline& pipeline, bool broken) {
  using Life = detail::Pipeline::Life;
  Lock lock(mutex_);
  if (!pipeline.booking(Held()).queue.empty() || (pipeline.life() != Life::kRetiring && !broken)) {
    return false;
  }
  RemovePipeline(pipeline);
  pipeline.Become(Life::kOffList);
  return true;
}

bool Pool::StillWanted(detail::Pipeline& pipeline, const Connection& conn) {
  using Life = detail::Pipeline::Life;
  {
    Lock lock(mutex_);
    if (pipeline.life() != Life::kActive) {
      return false;
    }
    detail::Pipeline::Booking& booking = pipeline.booking(Held());
    if ((booking.outstanding != 0 || booking.used) && !Expired(conn)) {
      booking.used = false;
      return true;
    }
    pipeline.Become(Life::kRetiring);
  }
  pipeline.Poke();
  return false;
}

void Pool::GiveBack(ConnectionPtr conn) {
  Release(std::move(conn));
}

Task<Status> Pool::Ping(Context& ctx) {
  Params none;
  auto result = co_await Run(ctx, Statement{"", "-- ping"}, none, false);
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
