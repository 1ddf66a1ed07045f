// Statements run again across a lost connection or a server restart. A
// statement that only reads (Statement::readOnly) and failed because the
// server went out of reach is run again on a fresh connection; any other
// statement only when it never reached a server, so that nothing is done
// twice. Retries back off briefly, stop 2 s after the first failure and never
// outlast the request's cancellation; the last failure is what the caller
// sees then.
#pragma once

#include <chrono>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {

struct RetryPolicy {
  std::chrono::milliseconds budget{2000};         // from the first failure
  std::chrono::milliseconds firstBackoff{10};     // doubled after each retry
  std::chrono::milliseconds longestBackoff{100};  // the most one pause takes
};

// Whether a statement that failed with error may run again: it never reached
// a server, or it only reads and the server went out of reach.
bool Retryable(const Statement& stmt, const Error& error);

// Wraps the database handle the query layer runs on.
class RetryingDBTX : public DBTX {
 public:
  explicit RetryingDBTX(DBTX& next, RetryPolicy policy = {}) : next_(next), policy_(policy) {}

  Task<Result<CommandTag>> Exec(Context& ctx, const Statement& stmt, Params params) override;
  Task<Result<Rows>> Query(Context& ctx, const Statement& stmt, Params params) override;
  Task<Row> QueryRow(Context& ctx, const Statement& stmt, Params params) override;

 private:
  template <class T>
  Task<Result<T>> Run(Task<Result<T>> (DBTX::*method)(Context&, const Statement&, Params),
                      Context& ctx, const Statement& stmt, Params params);

  DBTX& next_;
  const RetryPolicy policy_;
};

}  // namespace kestrova::pg
