// Opening the service's database pool at start-up.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/pool.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::config {

// Parses the URL, applies the service's fixed pool settings (25 / 5 / 1 hour /
// 30 minutes / 1 minute, whatever the URL says) and the pipeline depth, makes
// the pool and pings the database once. On a failed ping the pool is closed
// and not returned.
Task<Result<std::shared_ptr<pg::Pool>>> NewDBPool(Context& ctx, std::string_view databaseURL,
                                                  int pipelineDepth = 1);

// The fixed settings, applied to a parsed configuration.
void ApplyPoolSettings(pg::PoolConfig& config, int pipelineDepth = 1);

}  // namespace kestrova::config
