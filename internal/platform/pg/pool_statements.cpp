#include "internal/platform/pg/pool_parts.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;
using detail::Connection;
using detail::IoExecutor;
using detail::kUseTuple;
using detail::LoadOf;
using detail::WakeAll;
using detail::WakeNext;
using Waiter = detail::Waiter;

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

// Every attempt and every decision on a next one (retry_policy.hpp), timed
// as one run of the statement. One call site for the attempt, in a loop, and
// one frame for the whole run: every co_await's temporaries take room in the
// coroutine's frame, and a small frame is recycled by Asio's per-thread
// cache instead of being allocated.
Task<Result<std::shared_ptr<pg_result>>> Pool::Run(Context& ctx, const Statement& named,
                                                   Params& params, bool retry) {
  using Clock = std::chrono::steady_clock;
  // Behind a transaction pooler each statement runs as the unnamed one,
  // parsed anew, since the next statement may find another server session.
  Statement stmt = named;
  if (config_.statementMode == StatementMode::Unnamed) {
    stmt.name = {};
  }
  // Texts holding a NUL need their statement's parameter types first, and
  // run on a connection of their own.
  const bool holdsNul = detail::HoldsNul(params);
  if (config_.statementMode == StatementMode::Unnamed && holdsNul) {
    // A value holding a NUL goes in binary form only after the statement's
    // parameter types have been read, a round trip of its own; behind a
    // transaction pooler the next message may reach another server session.
    // No text form of any type admits a NUL, so the pool refuses it as the
    // database would.
    Error refused = detail::NulTextError();
    detail::StatementRefused(named.name, refused);
    co_return std::unexpected(std::move(refused));
  }
  Observer* const observer = CurrentObserver();
  const Clock::time_point started = observer != nullptr ? Clock::now() : Clock::time_point();
  const bool pipelined = config_.pipelineDepth > 1 && !holdsNul;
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
  if (observer != nullptr) {
    observer->Ran(named.name, result ? nullptr : &result.error(), Clock::now() - started);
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
  detail::PipelinedStatement::Signal signal(executor, 1);
  auto statement = std::allocate_shared<detail::PipelinedStatement>(
      asio::recycling_allocator<detail::PipelinedStatement>(), stmt, std::move(params), &signal);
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
        statement->Detach(pool->Held());
        statement->result(pool->Held()) = std::shared_ptr<pg_result>();  // it holds the statement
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
  statement->Detach(Held());
  detach.done = true;
  params = std::move(statement->params);
  if (statement->state(Held()) != State::kAnswered && statement->state(Held()) != State::kUnsent) {
    statement->result(Held()) = std::shared_ptr<pg_result>();
    co_return std::unexpected(detail::CanceledError());
  }
  if (statement->state(Held()) == State::kUnsent && !statement->result(Held())) {
    co_return std::unexpected(detail::NotSentError(std::move(statement->result(Held()).error())));
  }
  co_return std::move(statement->result(Held()));
}

// The request went away: a queued statement is dropped; one being sent or
// sent is answered at once, and its result is read and dropped later.
void Pool::Abandon(const StatementPtr& statement,
                   const std::shared_ptr<detail::Pipeline>& pipeline) {
  using State = detail::PipelinedStatement::State;
  std::shared_ptr<Waiter> next;
  {
    Lock lock(mutex_);
    switch (statement->state(Held())) {
      case State::kQueued: {
        detail::Pipeline::Booking& booking = pipeline->booking(Held());
        std::erase(booking.queue, statement);
        --booking.outstanding;
        booking.slow -= statement->stmt.slow ? 1 : 0;
        statement->Become(State::kDropped, Held());
        statement->Wake(Held());
        next = RoomFreed();
        break;
      }
      case State::kSending:
        statement->Become(State::kSendingAbandoned, Held());  // answered once it is sent
        break;
      case State::kSent:
        statement->Become(State::kAbandoned, Held());
        statement->Wake(Held());
        break;
      default:
        break;  // answered already, or abandoned
    }
  }
  WakeNext(next);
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

// As Query, without a frame of its own between the row and the run.
Task<Row> Pool::QueryRow(Context& ctx, const Statement& stmt, Params params) {
  auto result = co_await Run(ctx, stmt, params);
  if (!result) {
    co_return Row(Result<Rows>(std::unexpected(std::move(result.error()))));
  }
  co_return Row(Result<Rows>(Rows(std::move(*result))));
}

}  // namespace kestrova::pg
