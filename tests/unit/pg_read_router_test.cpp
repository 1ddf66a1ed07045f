// Which failures of a replica's statement send the reads to the primary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/read_router.hpp"

namespace kestrova::pg {
namespace {

TEST(ReadRouterUnreachable, TellsAServerOutOfReachFromARefusedStatement) {
  struct Case {
    Error error;
    bool unreachable;
  };
  const std::vector<Case> cases = {
      // libpq's own reports carry no SQLSTATE: the connection that gave them
      // marks them lost.
      {detail::LostError(
           Error("connection to server at \"127.0.0.1\", port 5433 failed: Connection refused "
                 "Is the server running on that host and accepting TCP/IP connections?")),
       true},
      {detail::LostError(Error("server closed the connection unexpectedly")), true},
      // Nor does a failure of the client's own on a sound connection.
      {Error("out of memory"), false},
      {Error::Wrap(
           "failed to find requests",
           detail::ServerError({.severity = "FATAL",
                                .sqlstate = "57P01",
                                .primary = "terminating connection due to administrator command",
                                .detail = {},
                                .hint = {}})),
       true},
      {detail::ServerError({.severity = "FATAL",
                            .sqlstate = "57P03",
                            .primary = "the database system is starting up",
                            .detail = {},
                            .hint = {}}),
       true},
      {detail::ServerError({.severity = "FATAL",
                            .sqlstate = "08006",
                            .primary = "connection failure",
                            .detail = {},
                            .hint = {}}),
       true},
      {detail::ServerError({.severity = "ERROR",
                            .sqlstate = "40001",
                            .primary = "canceling statement due to conflict with recovery",
                            .detail = {},
                            .hint = {}}),
       false},
      {detail::ServerError({.severity = "ERROR",
                            .sqlstate = "42601",
                            .primary = "syntax error at or near \"SELEC\"",
                            .detail = {},
                            .hint = {}}),
       false},
      {detail::ServerError({.severity = "ERROR",
                            .sqlstate = "57014",
                            .primary = "canceling statement due to statement timeout",
                            .detail = {},
                            .hint = {}}),
       false},
      // The request gave up, or the service is stopping: the replica is fine.
      {detail::CanceledError(), false},
      {Error::Wrap("failed to find requests", detail::PoolClosedError()), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unreachable(c.error), c.unreachable) << c.error.message();
  }
}

}  // namespace
}  // namespace kestrova::pg
