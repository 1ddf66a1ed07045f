// Opening the service's database pool at start-up.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::config {

// What the settings add to the fixed pool limits.
struct PoolTuning {
  int pipelineDepth = 1;  // statements one connection may carry at once
  pg::StatementMode statementMode = pg::StatementMode::Prepared;
};

// Parses the URL, applies the service's fixed pool settings (25 / 5 / 1 hour /
// 30 minutes / 1 minute, whatever the URL says) and the tuning, makes the pool
// and pings the database once. On a failed ping the pool is closed and not
// returned.
Task<Result<std::shared_ptr<pg::Pool>>> NewDBPool(Context& ctx, std::string_view databaseURL,
                                                  PoolTuning tuning = {});

// The same pool without the ping: the read replica's, as a replica that is
// down at start-up is no reason not to serve.
Task<Result<std::shared_ptr<pg::Pool>>> MakeDBPool(std::string_view databaseURL, PoolTuning tuning);

// The fixed settings, applied to a parsed configuration.
void ApplyPoolSettings(pg::PoolConfig& config, PoolTuning tuning = {});

}  // namespace kestrova::config
