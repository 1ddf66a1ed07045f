// The retry policy: what a failed statement's error counts as, and what
// follows each kind of failure for a read and for a write, at each point of
// the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/retry_policy.hpp"

namespace kestrova::pg {
namespace {

using namespace std::chrono_literals;

Error Server(std::string sqlstate, std::string primary) {
  return detail::ServerError({.severity = "ERROR",
                              .sqlstate = std::move(sqlstate),
                              .primary = std::move(primary),
                              .detail = {},
                              .hint = {}});
}

TEST(RetryPolicy, ClassifiesEachFailureByWhatReachedTheServer) {
  struct Case {
    std::string name;
    Error error;
    Failure failure;
  };
  const Error refused(
      "connection to server at \"127.0.0.1\", port 5433 failed: Connection refused");
  const std::vector<Case> cases = {
      {"no connection could be had", detail::NotSentError(detail::LostError(refused)),
       Failure::kUnsent},
      {"a shutting-down server refused the session",
       detail::NotSentError(Server("57P03", "the database system is shutting down")),
       Failure::kUnsent},
      {"the session ended while the statement ran",
       Server("57P01", "terminating connection due to administrator command"), Failure::kLost},
      {"the connection broke while the statement ran",
       detail::LostError(Error("server closed the connection unexpectedly")), Failure::kLost},
      {"a pooler lost its server", Server("08P01", "server conn crashed?"), Failure::kLost},
      // A failure of the client's own, with no SQLSTATE, is no sign of an
      // absent server.
      {"a client-side failure on a sound connection", Error("out of memory"), Failure::kRefused},
      {"the statement was refused", Server("23505", "duplicate key value"), Failure::kRefused},
      {"a statement not sent because it holds a NUL", detail::NulTextError(), Failure::kRefused},
      {"the session lost the prepared statement",
       Server("26000", "prepared statement \"GetRequestByID\" does not exist"), Failure::kPlanLost},
      {"the plan no longer fits the table",
       Server("0A000", "cached plan must not change result type"), Failure::kPlanLost},
      {"the request was cancelled while connecting", detail::NotSentError(detail::CanceledError()),
       Failure::kGone},
      {"the request was cancelled while the statement ran",
       detail::LostError(detail::CanceledError()), Failure::kGone},
      {"the pool is closed", detail::NotSentError(detail::PoolClosedError()), Failure::kGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Classify(c.error), c.failure);
    // Marking a fact keeps what people see and what code reads.
    EXPECT_EQ(detail::LostError(c.error).message(), c.error.message());
    EXPECT_EQ(SqlState(detail::NotSentError(c.error)), SqlState(c.error));
  }
}

TEST(RetryPolicy, NextAttempt) {
  struct Case {
    std::string name;
    Failure failure;
    bool readOnly;
    Attempts attempts;
    std::chrono::milliseconds elapsed;
    Decision decision;
  };
  const auto done = Decision{Next::kDone, 0ms};
  const auto atOnce = Decision{Next::kAtOnce, 0ms};
  const auto again = Decision{Next::kPrepareAgain, 0ms};
  auto after = [](std::chrono::milliseconds pause) { return Decision{Next::kAfterPause, pause}; };
  const std::vector<Case> cases = {
      {"a refused read is its answer", Failure::kRefused, true, {1, 0}, 0ms, done},
      {"a refused write is its answer", Failure::kRefused, false, {1, 0}, 0ms, done},
      {"a cancelled read stops", Failure::kGone, true, {1, 0}, 0ms, done},
      {"an unsent write runs at once first", Failure::kUnsent, false, {1, 0}, 0ms, atOnce},
      {"an unsent read runs at once first", Failure::kUnsent, true, {1, 0}, 0ms, atOnce},
      {"an unsent write then pauses", Failure::kUnsent, false, {2, 0}, 1ms, after(20ms)},
      {"pauses double", Failure::kUnsent, true, {4, 0}, 50ms, after(80ms)},
      {"pauses stop growing", Failure::kUnsent, true, {9, 0}, 900ms, after(100ms)},
      {"a lost read pauses", Failure::kLost, true, {1, 0}, 0ms, after(10ms)},
      {"a lost read runs until the window ends",
       Failure::kLost,
       true,
       {60, 0},
       9899ms,
       after(100ms)},
      {"no pause reaches past the window", Failure::kLost, true, {60, 0}, 9900ms, done},
      {"an unsent write stops at the window", Failure::kUnsent, false, {60, 0}, 9950ms, done},
      {"a lost write may have taken effect", Failure::kLost, false, {1, 0}, 0ms, done},
      {"a lost plan is prepared again", Failure::kPlanLost, false, {1, 0}, 0ms, again},
      {"a lost plan is prepared again after a pause",
       Failure::kPlanLost,
       true,
       {3, 1},
       30ms,
       again},
      {"prepares again stop at the limit", Failure::kPlanLost, true, {4, 3}, 0ms, done},
  };
  const RetryPolicy policy{.window = 10s, .mostPreparesAgain = 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Statement stmt{.name = "Counted", .text = "SELECT 1", .readOnly = c.readOnly};
    EXPECT_EQ(NextAttempt(policy, stmt, c.failure, c.attempts, c.elapsed), c.decision);
  }
  // The unnamed statement is parsed anew every time: nothing to prepare.
  const Statement unnamed{.name = "", .text = "SELECT 1", .readOnly = true};
  EXPECT_EQ(NextAttempt(policy, unnamed, Failure::kPlanLost, {1, 0}, 0ms), done);
}

}  // namespace
}  // namespace kestrova::pg
