#include "internal/platform/pg/retry.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "internal/platform/pg/errors.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;

bool Retryable(const Statement& stmt, const Error& error) {
  return Unreachable(error) && (stmt.readOnly || error.Is(ErrNotSent));
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for pause, or less when ctx is cancelled first. The cancellation may
// come from another thread, so it reaches the timer through its executor.
Task<void> Pause(Context& ctx, std::chrono::milliseconds pause) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, pause);
  auto registration =
      ctx.OnCancel([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

template <class T>
Task<Result<T>> RetryingDBTX::Run(Task<Result<T>> (DBTX::*method)(Context&, const Statement&,
                                                                  Params),
                                  Context& ctx, const Statement& stmt, Params params) {
  auto result = co_await (next_.*method)(ctx, stmt, params);
  if (result || ctx.Done() || !Retryable(stmt, result.error())) {
    co_return result;
  }
  const auto deadline = Clock::now() + policy_.budget;
  for (auto backoff = policy_.firstBackoff; Clock::now() + backoff < deadline;
       backoff = std::min(backoff * 2, policy_.longestBackoff)) {
    co_await Pause(ctx, backoff);
    if (ctx.Done()) {
      break;
    }
    // The pool drops a connection that broke, so this one runs on another.
    result = co_await (next_.*method)(ctx, stmt, params);
    if (result || ctx.Done() || !Retryable(stmt, result.error())) {
      break;
    }
  }
  co_return result;
}

Task<Result<CommandTag>> RetryingDBTX::Exec(Context& ctx, const Statement& stmt, Params params) {
  return Run<CommandTag>(&DBTX::Exec, ctx, stmt, std::move(params));
}

Task<Result<Rows>> RetryingDBTX::Query(Context& ctx, const Statement& stmt, Params params) {
  return Run<Rows>(&DBTX::Query, ctx, stmt, std::move(params));
}

Task<Row> RetryingDBTX::QueryRow(Context& ctx, const Statement& stmt, Params params) {
  co_return Row(co_await Query(ctx, stmt, std::move(params)));
}

}  // namespace kestrova::pg
