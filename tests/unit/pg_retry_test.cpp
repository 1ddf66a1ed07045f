// Which failed statements may run again: a read whose server went out of
// reach, and any statement that never reached a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/retry.hpp"

namespace kestrova::pg {
namespace {

Error Server(std::string sqlstate, std::string primary) {
  return detail::ServerError({.severity = "ERROR",
                              .sqlstate = std::move(sqlstate),
                              .primary = std::move(primary),
                              .detail = {},
                              .hint = {}});
}

TEST(Retryable, RunsAgainOnlyWhatCannotBeDoneTwice) {
  struct Case {
    std::string name;
    Error error;
    bool read;   // retryable for a read-only statement
    bool write;  // retryable for any other statement
  };
  const Error refused(
      "connection to server at \"127.0.0.1\", port 5433 failed: Connection refused");
  const std::vector<Case> cases = {
      {"no connection could be had", detail::NotSentError(refused), true, true},
      {"a shutting-down server refused the session",
       detail::NotSentError(Server("57P03", "the database system is shutting down")), true, true},
      {"the session ended while the statement ran",
       Server("57P01", "terminating connection due to administrator command"), true, false},
      {"the connection broke while the statement ran",
       Error("server closed the connection unexpectedly"), true, false},
      {"a pooler lost its server", Server("08P01", "server conn crashed?"), true, false},
      {"the statement was refused", Server("23505", "duplicate key value"), false, false},
      {"a statement not sent because it holds a NUL", detail::NulTextError(), false, false},
      {"the request was cancelled while connecting", detail::NotSentError(detail::CanceledError()),
       false, false},
      {"the pool is closed", detail::NotSentError(detail::PoolClosedError()), false, false},
  };
  const Statement read{.name = "Read", .text = "SELECT 1", .readOnly = true};
  const Statement write{.name = "Write", .text = "INSERT INTO t VALUES (1)"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Retryable(read, c.error), c.read);
    EXPECT_EQ(Retryable(write, c.error), c.write);
    // Marking a fact keeps what people see and what code reads.
    EXPECT_EQ(detail::NotSentError(c.error).message(), c.error.message());
    EXPECT_EQ(SqlState(detail::NotSentError(c.error)), SqlState(c.error));
  }
}

}  // namespace
}  // namespace kestrova::pg
