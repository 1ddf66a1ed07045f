#include "internal/platform/pg/read_router.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "internal/platform/log/logger.hpp"
#include "internal/platform/pg/errors.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;

namespace {

// How often an absent replica is asked whether it is back, and how long one
// such question may take (a host that drops packets would hold it longer).
constexpr auto kProbeInterval = std::chrono::seconds(1);
constexpr auto kProbeLimit = std::chrono::seconds(5);

// A statement cancelled because the replica's recovery needed what it read
// ("canceling statement due to conflict with recovery"): the statement is
// run again on the primary, the replica stays in use.
constexpr std::string_view kRecoveryConflict = "40001";

}  // namespace

struct ReadRouter::State {
  std::shared_ptr<Pool> replica;
  asio::any_io_executor executor;
  std::atomic<bool> onReplica{false};
  std::atomic<bool> stopped{false};

  // A ping of the replica bounded by kProbeLimit.
  static Task<Status> Ping(std::shared_ptr<State> self) {
    ContextPtr ctx = Context::Background();
    asio::steady_timer limit(self->executor, kProbeLimit);
    limit.async_wait([ctx](boost::system::error_code ec) {
      if (!ec) {
        ctx->Cancel();
      }
    });
    Status ping = co_await self->replica->Ping(*ctx);
    limit.cancel();
    co_return ping;
  }

  // Asks the replica every kProbeInterval until it answers.
  static Task<void> Probe(std::shared_ptr<State> self) {
    asio::steady_timer pause(self->executor);
    while (!self->stopped) {
      pause.expires_after(kProbeInterval);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->stopped) {
        co_return;
      }
      if (co_await Ping(self)) {
        self->onReplica = true;
        log::Print("Read replica reachable again, searches use it");
        co_return;
      }
    }
  }

  // The first statement to find the replica gone switches the reads over.
  static void Lost(const std::shared_ptr<State>& self, const Error& cause) {
    bool expected = true;
    if (!self->onReplica.compare_exchange_strong(expected, false)) {
      return;
    }
    log::Print("Read replica unreachable, searches use the primary: " + cause.message());
    asio::co_spawn(self->executor, Probe(self), asio::detached);
  }
};

Task<std::unique_ptr<ReadRouter>> ReadRouter::Start(std::shared_ptr<Pool> replica, DBTX& primary,
                                                    asio::any_io_executor executor) {
  auto state = std::make_shared<State>();
  state->replica = std::move(replica);
  state->executor = std::move(executor);
  Status ping = co_await State::Ping(state);
  state->onReplica = true;
  if (!ping) {
    State::Lost(state, ping.error());
  }
  co_return std::unique_ptr<ReadRouter>(new ReadRouter(std::move(state), primary));
}

ReadRouter::ReadRouter(std::shared_ptr<State> state, DBTX& primary)
    : state_(std::move(state)), primary_(primary) {}

ReadRouter::~ReadRouter() {
  state_->stopped = true;
}

bool ReadRouter::OnReplica() const {
  return state_->onReplica;
}

namespace {

template <class T>
using Method = Task<Result<T>> (DBTX::*)(Context&, const Statement&, Params);

// Runs the statement on the replica while it is in use, and on the primary
// when it is not or has just been found gone.
template <class T>
Task<Result<T>> Route(std::shared_ptr<ReadRouter::State> state, DBTX& primary, Method<T> method,
                      Context& ctx, const Statement& stmt, Params params) {
  if (state->onReplica) {
    DBTX& replica = *state->replica;
    auto result = co_await (replica.*method)(ctx, stmt, params);
    if (result || ctx.Done()) {
      co_return result;
    }
    if (Unreachable(result.error())) {
      ReadRouter::State::Lost(state, result.error());
    } else if (SqlState(result.error()) != kRecoveryConflict) {
      co_return result;
    }
  }
  co_return co_await (primary.*method)(ctx, stmt, std::move(params));
}

}  // namespace

Task<Result<CommandTag>> ReadRouter::Exec(Context& ctx, const Statement& stmt, Params params) {
  return Route<CommandTag>(state_, primary_, &DBTX::Exec, ctx, stmt, std::move(params));
}

Task<Result<Rows>> ReadRouter::Query(Context& ctx, const Statement& stmt, Params params) {
  return Route<Rows>(state_, primary_, &DBTX::Query, ctx, stmt, std::move(params));
}

Task<Row> ReadRouter::QueryRow(Context& ctx, const Statement& stmt, Params params) {
  co_return Row(co_await Query(ctx, stmt, std::move(params)));
}

Task<Result<std::unique_ptr<Snapshot>>> ReadRouter::ReadSnapshot(Context& ctx) {
  return primary_.ReadSnapshot(ctx);
}

}  // namespace kestrova::pg
