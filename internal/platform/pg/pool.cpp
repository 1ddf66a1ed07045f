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
      waiter->Decide(Waiter::Outcome::kClosed, Held());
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
    co_await waiter->AwaitWake();
  }
  Waiter::Outcome outcome = Waiter::Outcome::kWaiting;
  ConnectionPtr conn;
  {
    Lock lock(mutex_);
    outcome = waiter->outcome(Held());
    if (outcome == Waiter::Outcome::kWaiting) {
      std::erase(waiters_, waiter);
    }
    conn = waiter->TakeConnection(Held());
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
    next->Decide(Waiter::Outcome::kSlot, Held());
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
    if (waiter->outcome(Held()) != Waiter::Outcome::kWaiting) {
      return;
    }
    std::erase(waiters_, waiter);
    waiter->Decide(Waiter::Outcome::kCanceled, Held());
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
    next->Hand(std::move(conn), Held());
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

}  // namespace kestrova::pg
