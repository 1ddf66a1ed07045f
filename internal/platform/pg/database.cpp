#include "internal/platform/pg/database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "internal/platform/pg/read_router.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;

Task<Result<std::unique_ptr<Database>>> Database::Open(Context& ctx, DatabaseConfig config) {
  auto executor = co_await asio::this_coro::executor;
  auto primary = co_await Pool::Create(config.primary);
  if (!primary) {
    co_return Wrap("failed to create connection pool", primary.error());
  }
  if (auto ping = co_await (*primary)->Ping(ctx); !ping) {
    (*primary)->Close();
    co_return Wrap("failed to ping database", ping.error());
  }
  std::shared_ptr<Pool> replica;
  std::unique_ptr<ReadRouter> reads;
  if (config.replica) {
    // The replica's statements are not run again there: the router moves a
    // read that finds it gone to the primary, whose pool runs it again.
    PoolConfig replicaConfig = *config.replica;
    replicaConfig.retryWindow = std::chrono::milliseconds(0);
    auto made = co_await Pool::Create(std::move(replicaConfig));
    if (!made) {
      (*primary)->Close();
      co_return Wrap("failed to create connection pool", made.error());
    }
    replica = std::move(*made);
    reads = co_await ReadRouter::Start(replica, **primary, executor);
  }
  co_return std::unique_ptr<Database>(new Database(executor, std::move(config), std::move(*primary),
                                                   std::move(replica), std::move(reads)));
}

Database::Database(asio::any_io_executor executor, DatabaseConfig config,
                   std::shared_ptr<Pool> primary, std::shared_ptr<Pool> replica,
                   std::unique_ptr<ReadRouter> reads)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      primary_(std::move(primary)),
      replica_(std::move(replica)),
      reads_(std::move(reads)) {}

Database::~Database() {
  Close();
}

DBTX& Database::Store() {
  return *primary_;
}

DBTX& Database::Reads() {
  return reads_ ? static_cast<DBTX&>(*reads_) : static_cast<DBTX&>(*primary_);
}

Task<Status> Database::Ping(Context& ctx) {
  return primary_->Ping(ctx);
}

struct Listening::State {
  asio::any_io_executor executor;
  std::shared_ptr<Listener> listener;
  std::future<void> done;
  bool stopped = false;

  void PostStop() {
    if (!stopped) {
      stopped = true;
      asio::post(executor, [listener = listener] { listener->Stop(); });
    }
  }
};

void Listening::Stop() {
  if (state_->done.valid()) {
    state_->PostStop();
    state_->done.wait();
    state_->done = {};
  }
}

std::unique_ptr<Listening> Database::Listen(std::string channel, Listener::Callbacks callbacks) {
  auto state = std::make_shared<Listening::State>();
  state->executor = executor_;
  state->listener = std::make_shared<Listener>(executor_, config_.listen, std::move(channel));
  state->done = asio::co_spawn(
      executor_,
      [](std::shared_ptr<Listener> self, Listener::Callbacks callbacks) -> Task<void> {
        co_await self->Run(std::move(callbacks));
      }(state->listener, std::move(callbacks)),
      asio::use_future);
  listening_.push_back(state);
  return std::make_unique<Listening>(std::move(state));
}

Database::Stats Database::Stat() const {
  Stats stats{.primary = primary_->Stat(), .replica = {}, .readsOnReplica = false};
  if (replica_) {
    stats.replica = replica_->Stat();
    stats.readsOnReplica = reads_->OnReplica();
  }
  return stats;
}

void Database::Close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  for (const auto& weak : listening_) {
    if (auto listening = weak.lock()) {
      listening->PostStop();
    }
  }
  listening_.clear();
  reads_.reset();
  if (replica_) {
    replica_->Close();
  }
  primary_->Close();
}

}  // namespace kestrova::pg
