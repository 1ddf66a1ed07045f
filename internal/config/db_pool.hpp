// Opening the service's database at start-up, the same way for the service
// and for the admin commands.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/database.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::config {

struct Config;

// What the settings add to the fixed pool limits.
struct PoolTuning {
  int pipelineDepth = 1;  // statements one connection may carry at once
  pg::StatementMode statementMode = pg::StatementMode::Prepared;
  std::chrono::milliseconds retryWindow{10000};
};

// The service's database from its configuration: DATABASE_URL,
// DATABASE_READ_URL (the replica, when set), DATABASE_LISTEN_URL and the
// tuning, with the service's fixed pool settings (25 / 5 / 1 hour /
// 30 minutes / 1 minute, whatever the URLs say). A URL that does not parse
// fails with "failed to connect to database: failed to parse database URL:
// ...", the replica's with "failed to connect to read replica: ..." and the
// listening one with "failed to parse database listen URL: ...".
Result<pg::DatabaseConfig> ServiceDatabaseConfig(const Config& cfg);

// Parses one URL ("failed to parse database URL: ...") and opens the
// database on it alone (pg::Database::Open: "failed to create connection
// pool: ...", "failed to ping database: ...").
Task<Result<std::unique_ptr<pg::Database>>> NewDBPool(Context& ctx, std::string_view databaseURL,
                                                      PoolTuning tuning = {});

// The fixed settings, applied to a parsed configuration.
void ApplyPoolSettings(pg::PoolConfig& config, PoolTuning tuning = {});

}  // namespace kestrova::config
