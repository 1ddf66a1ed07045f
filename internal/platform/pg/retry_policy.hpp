// Whether a failed statement runs again, and when: the one decision of the
// program on running a statement again, made by the pool, which owns the
// statement's parameters while it runs. A statement that only reads
// (Statement::readOnly) runs again when the server went out of reach; any
// other statement only when nothing of it reached a server, so that nothing
// is done twice. A named statement whose session lost it, or whose plan no
// longer fits a changed table, is prepared afresh on another connection.
// Pauses back off briefly; the window, counted from the first failure, ends
// the attempts, and the request's cancellation ends them at once.
#pragma once

#include <chrono>

#include "internal/platform/error.hpp"
#include "internal/platform/pg/dbtx.hpp"

namespace kestrova::pg {

struct RetryPolicy {
  std::chrono::milliseconds window{10000};      // from the first failure
  std::chrono::milliseconds firstPause{10};     // doubled after each pause
  std::chrono::milliseconds longestPause{100};  // the most one pause takes
  int mostPreparesAgain = 1;  // the pool allows one per connection it may open, and one
};

// What a failed attempt at a statement was, as the policy sees it.
enum class Failure {
  kRefused,   // the server (or the pool, as the server would) refused it
  kGone,      // the request was cancelled, or the pool closed
  kUnsent,    // nothing of it reached a server
  kLost,      // sent, and then the connection was lost or the server went away
  kPlanLost,  // the session lost its prepared statement, or its plan is stale
};
Failure Classify(const Error& error);

enum class Next {
  kDone,          // the failure is the statement's outcome
  kAtOnce,        // runs again at once, on another connection
  kAfterPause,    // runs again after Decision::pause
  kPrepareAgain,  // prepared afresh and run again at once, on another connection
};
struct Decision {
  Next next = Next::kDone;
  std::chrono::milliseconds pause{0};
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The attempts made so far, the failed one included.
struct Attempts {
  int made = 1;
  int preparedAgain = 0;
};

// What follows the failure of attempt, elapsed after the first failure.
Decision NextAttempt(const RetryPolicy& policy, const Statement& stmt, Failure failure,
                     Attempts attempts, std::chrono::nanoseconds elapsed);

}  // namespace kestrova::pg
