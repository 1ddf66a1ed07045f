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

void Pool::RemovePipeline(detail::Pipeline& pipeline) {
  std::erase(pipelines_, &pipeline);
}

std::shared_ptr<Waiter> Pool::RoomFreed() {
  std::shared_ptr<Waiter> next;
  if (!waiters_.empty()) {
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->Decide(Waiter::Outcome::kRetry, Held());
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
    s->Become(detail::PipelinedStatement::State::kSending, Held());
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
    if (s->state(Held()) == State::kSending) {
      s->Become(State::kSent, Held());
    } else {
      // Its request went away while it was being sent: answered now; its
      // result is read and dropped when it comes.
      s->Become(State::kAbandoned, Held());
      s->Wake(Held());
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
    if (s->state(Held()) == State::kSent) {
      // Until the request takes it, the result holds the statement that
      // holds it; the request takes it, or drops it when it never resumes.
      // Every statement has a result of its own; a sync point without one
      // (a segment the server skipped as its session ended) is no empty
      // answer.
      s->result(Held()) =
          s->error  ? Result<std::shared_ptr<pg_result>>(std::unexpected(*s->error))
          : s->last ? Result<std::shared_ptr<pg_result>>(std::shared_ptr<pg_result>(s, s->last))
                    : Result<std::shared_ptr<pg_result>>(std::unexpected(detail::NoResultError()));
      s->Become(State::kAnswered, Held());
      s->Wake(Held());
    } else {
      s->Become(State::kDropped, Held());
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
    s->result(Held()) = std::unexpected(error);
    s->Become(State::kUnsent, Held());
    s->Wake(Held());
  }
  for (auto& s : inflight) {
    if (s->state(Held()) == State::kSent) {
      s->result(Held()) = std::unexpected(error);
      s->Become(State::kAnswered, Held());
      s->Wake(Held());
    } else {
      s->Become(State::kDropped, Held());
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

}  // namespace kestrova::pg
