// The reads that may run a little behind the primary (the map searches, the
// request-type list) go to a streaming replica's pool. While the replica
// cannot be reached they go to the primary, and come back once it answers
// again; each change is one log line.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {

class ReadRouter : public DBTX {
 public:
  // Pings the replica once; when it does not answer the router starts on the
  // primary. The probes while the replica is away run on executor.
  static Task<std::unique_ptr<ReadRouter>> Start(std::shared_ptr<Pool> replica, DBTX& primary,
                                                 boost::asio::any_io_executor executor);
  ~ReadRouter() override;

  // Whether reads go to the replica now.
  bool OnReplica() const;

  Task<Result<CommandTag>> Exec(Context& ctx, const Statement& stmt, Params params) override;
  Task<Result<Rows>> Query(Context& ctx, const Statement& stmt, Params params) override;
  Task<Row> QueryRow(Context& ctx, const Statement& stmt, Params params) override;
  // On the primary: a snapshot is for reads that must agree, not for those
  // that may run behind.
  Task<Result<std::unique_ptr<Snapshot>>> ReadSnapshot(Context& ctx) override;

  struct State;

 private:
  ReadRouter(std::shared_ptr<State> state, DBTX& primary);

  std::shared_ptr<State> state_;
  DBTX& primary_;
};

}  // namespace kestrova::pg
