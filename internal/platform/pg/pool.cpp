#include "internal/platform/pg/pool.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/pg/connection.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;
using detail::Connection;

namespace detail {

// A request waiting for a connection. The pool decides its outcome under its
// lock and then wakes it; the channel carries only the wake-up, so a
// connection is never lost in a channel nobody reads.
struct Waiter {
  enum class Outcome { kWaiting, kHanded, kSlot, kCanceled, kClosed };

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
  return Stats{total_, static_cast<int>(idle_.size()), static_cast<int>(waiters_.size())};
}

bool Pool::Expired(const Connection& conn) const {
  return Connection::Clock::now() - conn.createdAt() > config_.maxConnLifetime;
}

Task<Result<Pool::ConnectionPtr>> Pool::Acquire(Context& ctx) {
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

    // All connections are in use: wait for one, or for a free slot.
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
    switch (waiter->outcome) {
      case Waiter::Outcome::kHanded: {
        ConnectionPtr conn = std::move(waiter->conn);
        lock.unlock();
        conn->BindTo(home);
        co_return conn;
      }
      case Waiter::Outcome::kSlot:
        lock.unlock();
        co_return co_await OpenCounted(ctx, home);
      case Waiter::Outcome::kCanceled:
        co_return std::unexpected(detail::CanceledError());
      case Waiter::Outcome::kClosed:
        co_return std::unexpected(detail::PoolClosedError());
      case Waiter::Outcome::kWaiting:
        std::erase(waiters_, waiter);
        break;
    }
  }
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
void Pool::Discard(std::unique_lock<std::mutex>& lock) {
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

Task<Result<std::shared_ptr<pg_result>>> Pool::Run(Context& ctx, const Statement& stmt,
                                                   const Params& params) {
  auto self = shared_from_this();
  auto conn = co_await Acquire(ctx);
  if (!conn) {
    co_return std::unexpected(conn.error());
  }
  Lease lease(std::move(self), std::move(*conn));
  if (config_.statementMode == StatementMode::Unnamed) {
    co_return co_await lease->Execute(ctx, Statement{{}, stmt.text}, params);
  }
  co_return co_await lease->Execute(ctx, stmt, params);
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
