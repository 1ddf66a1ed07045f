// Connection strings: libpq's URL (postgres://, postgresql://) and key=value
// forms, plus the pool's own pool_* settings, which libpq never sees.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.hpp"

namespace kestrova::pg {

// How statements reach the server: named statements prepared once per
// connection, or the unnamed statement parsed afresh on every execution,
// which keeps nothing on the session (as a pooler in transaction mode needs).
enum class StatementMode { Prepared, Unnamed };

struct PoolConfig {
  // The libpq keywords and values the string sets explicitly, in libpq's order.
  std::vector<std::pair<std::string, std::string>> connParams;
  int maxConns = 4;
  int minConns = 0;
  std::chrono::nanoseconds maxConnLifetime = std::chrono::hours(1);
  std::chrono::nanoseconds maxConnIdleTime = std::chrono::minutes(30);
  std::chrono::nanoseconds healthCheckPeriod = std::chrono::minutes(1);
  // Statements one connection may carry at once; 1 runs one at a time.
  int pipelineDepth = 1;
  StatementMode statementMode = StatementMode::Prepared;
  // How long after its first failure a statement may still run again (see
  // retry_policy.hpp).
  std::chrono::milliseconds retryWindow{10000};

  // The value of a libpq keyword, or empty when the string does not set it.
  std::string_view Param(std::string_view keyword) const;
};

// Fails with libpq's own message when libpq cannot parse the string, or with
// "cannot parse pool_x: ..." for a malformed pool setting.
Result<PoolConfig> ParseConfig(std::string_view connString);

// The session settings every connection starts with, so that texts read back
// (timestamps above all) never depend on the server's configuration:
// TimeZone UTC, DateStyle ISO and client_encoding UTF8. They travel as
// startup parameters of their own, which poolers such as PgBouncer track and
// apply to every server connection, never inside "options", which PgBouncer
// refuses. The encoding is a libpq keyword, returned here to be given after
// the string's own keywords (so it wins); libpq takes the other two only from
// its environment variables PGTZ and PGDATESTYLE, which this library sets
// once, before main runs and any thread could read the environment.
std::vector<std::pair<std::string, std::string>> SessionKeywords();

}  // namespace kestrova::pg
