// A read-only snapshot on one of the pool's connections, leased to it from
// the BEGIN to its end.
#include "internal/platform/pg/pool_parts.hpp"

namespace kestrova::pg {

namespace {

constexpr Statement kBeginSnapshot{
    .name = "", .text = "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", .readOnly = true};
constexpr Statement kEndSnapshot{.name = "", .text = "COMMIT", .readOnly = true};

Error endedError() {
  return Error("pg: the snapshot has ended");
}

}  // namespace

class Pool::Pinned final : public Snapshot {
 public:
  Pinned(std::shared_ptr<Pool> pool, ConnectionPtr conn, StatementMode mode)
      : lease_(std::move(pool), std::move(conn)), mode_(mode) {}

  Task<Result<CommandTag>> Exec(Context& ctx, const Statement& stmt, Params params) override {
    auto result = co_await Run(ctx, stmt, params);
    if (!result) {
      co_return std::unexpected(std::move(result.error()));
    }
    const char* tag = *result ? PQcmdStatus(result->get()) : "";
    co_return CommandTag{tag != nullptr ? tag : ""};
  }
  Task<Result<Rows>> Query(Context& ctx, const Statement& stmt, Params params) override {
    auto result = co_await Run(ctx, stmt, params);
    if (!result) {
      co_return std::unexpected(std::move(result.error()));
    }
    co_return Rows(std::move(*result));
  }
  Task<Row> QueryRow(Context& ctx, const Statement& stmt, Params params) override {
    co_return Row(co_await Query(ctx, stmt, std::move(params)));
  }

  Task<Status> Begin(Context& ctx) {
    auto begun =
        co_await detail::TimedStatement("snapshot_begin", lease_->Execute(ctx, kBeginSnapshot, {}));
    if (!begun) {
      co_return std::unexpected(std::move(begun.error()));
    }
    co_return Status{};
  }

  Task<void> End(Context& ctx) override {
    if (ended_) {
      co_return;
    }
    ended_ = true;
    // A failed COMMIT leaves the transaction open or the connection
    // broken: either way the lease closes the connection.
    (void)co_await detail::TimedStatement("snapshot_end", lease_->Execute(ctx, kEndSnapshot, {}));
  }

 private:
  // As the pool runs a statement, once and on this connection only.
  Task<Result<std::shared_ptr<pg_result>>> Run(Context& ctx, const Statement& named,
                                               const Params& params) {
    if (ended_) {
      co_return std::unexpected(endedError());
    }
    Statement stmt = named;
    if (mode_ == StatementMode::Unnamed) {
      // Behind a transaction pooler: see Pool::Run.
      if (detail::HoldsNul(params)) {
        Error refused = detail::NulTextError();
        detail::StatementRefused(named.name, refused);
        co_return std::unexpected(std::move(refused));
      }
      stmt.name = {};
    }
    co_return co_await detail::TimedStatement(named.name, lease_->Execute(ctx, stmt, params));
  }

  Lease lease_;
  const StatementMode mode_;
  bool ended_ = false;
};

Task<Result<std::unique_ptr<Snapshot>>> Pool::ReadSnapshot(Context& ctx) {
  auto self = shared_from_this();
  // Timed as TimedAcquire does; through it, GCC 12's optimizer takes the
  // connection in its frame for a pointer into the frame
  // (-Wfree-nonheap-object) in this file.
  using Clock = std::chrono::steady_clock;
  Observer* observer = CurrentObserver();
  const Clock::time_point started = observer != nullptr ? Clock::now() : Clock::time_point();
  auto conn = co_await Acquire(ctx, false);
  if (observer != nullptr) {
    observer->Acquired(Clock::now() - started);
  }
  if (!conn) {
    detail::StatementRefused("snapshot_begin", conn.error());
    co_return std::unexpected(detail::NotSentError(std::move(conn.error())));
  }
  auto snapshot =
      std::make_unique<Pinned>(std::move(self), std::move(*conn), config_.statementMode);
  if (Status begun = co_await snapshot->Begin(ctx); !begun) {
    co_return std::unexpected(std::move(begun.error()));
  }
  co_return std::unique_ptr<Snapshot>(std::move(snapshot));
}

}  // namespace kestrova::pg
