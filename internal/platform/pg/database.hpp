// The database as the rest of the program sees it: the one type of this
// library that services, the operations port and the admin commands name.
// Every statement runs on Store(), which runs it again as the retry policy
// decides (retry_policy.hpp); the reads that may run a little behind go to
// Reads(), the replica first where there is one; Listen follows a channel on
// a connection of its own. Open makes the pools; Close ends them in order:
// the listeners, the replica's pool, the primary's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/pg/listener.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {

class ReadRouter;

// A channel followed by Database::Listen. Stop (also on destruction) ends it
// and waits: no callback runs after it returns. Stop is called from outside
// the database's I/O context while that context still runs.
class Listening {
 public:
  struct State;
  explicit Listening(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Listening() { Stop(); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
  void Stop();

 private:
  std::shared_ptr<State> state_;
};

struct DatabaseConfig {
  PoolConfig primary;
  std::optional<PoolConfig> replica;  // for Reads(), when there is one
  PoolConfig listen;                  // the connections Listen opens
};

class Database {
 public:
  struct Stats {
    Pool::Stats primary;
    std::optional<Pool::Stats> replica;
    bool readsOnReplica = false;  // Reads() goes to the replica now
  };

  // Makes the pools on the awaiting coroutine's I/O context, where the
  // listeners also run, and pings the primary once; a replica that does not
  // answer leaves Reads() on the primary until it does. Fails with the
  // primary's ping, the pools closed.
  static Task<Result<std::unique_ptr<Database>>> Open(Context& ctx, DatabaseConfig config);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  DBTX& Store();
  DBTX& Reads();
  // One request to the primary, run once: whether it answers now.
  Task<Status> Ping(Context& ctx);
  // Follows channel (a plain identifier) on a connection of its own until
  // the handle stops or Close; the callbacks run on the database's I/O
  // context.
  std::unique_ptr<Listening> Listen(std::string channel, Listener::Callbacks callbacks);
  Stats Stat() const;
  const DatabaseConfig& Config() const { return config_; }
  // Stops the listeners still running (without waiting: the I/O context may
  // have stopped already), then closes the replica's pool and the
  // primary's; later statements fail with "closed pool". Repeatable.
  void Close();

 private:
  Database(boost::asio::any_io_executor executor, DatabaseConfig config,
           std::shared_ptr<Pool> primary, std::shared_ptr<Pool> replica,
           std::unique_ptr<ReadRouter> reads);

  boost::asio::any_io_executor executor_;
  const DatabaseConfig config_;
  std::shared_ptr<Pool> primary_;
  std::shared_ptr<Pool> replica_;
  std::unique_ptr<ReadRouter> reads_;                       // over the replica, when there is one
  std::vector<std::weak_ptr<Listening::State>> listening_;  // the owner's thread only
  bool closed_ = false;
};

}  // namespace kestrova::pg
