/*
 * Builds a database connection pool from a URL in two stages: MakeDBPool parses, tunes and
 * creates, and NewDBPool adds a ping that must succeed. Each failed step returns its error wrapped
 * with the name of that step.
 */
#include "internal/config/db_pool.hpp"

#include <chrono>

namespace kestrova::config {

void ApplyPoolSettings(pg::PoolConfig& config, PoolTuning tuning) {
  config.maxConns = 25;
  config.minConns = 5;
  config.maxConnLifetime = std::chrono::hours(1);
  config.maxConnIdleTime = std::chrono::minutes(30);
  config.healthCheckPeriod = std::chrono::minutes(1);
  config.pipelineDepth = tuning.pipelineDepth;
  config.statementMode = tuning.statementMode;
}

Task<Result<std::shared_ptr<pg::Pool>>> MakeDBPool(std::string_view databaseURL,
                                                   PoolTuning tuning) {
  auto config = pg::ParseConfig(databaseURL);
  if (!config) {
    co_return Wrap("failed to parse database URL", config.error());
  }
  // Has to sit between parsing and Create: earlier there is no configuration to change, and later
  // it has been moved into the pool.
  ApplyPoolSettings(*config, tuning);

  auto pool = co_await pg::Pool::Create(std::move(*config));
  if (!pool) {
    co_return Wrap("failed to create connection pool", pool.error());
  }
  co_return *pool;
}

Task<Result<std::shared_ptr<pg::Pool>>> NewDBPool(Context& ctx, std::string_view databaseURL,
                                                  PoolTuning tuning) {
  auto pool = co_await MakeDBPool(databaseURL, tuning);
  if (!pool) {
    // MakeDBPool has already wrapped this error, so it passes on as it is.
    co_return pool;
  }
  if (auto ping = co_await (*pool)->Ping(ctx); !ping) {
    (*pool)->Close();
    co_return Wrap("failed to ping database", ping.error());
  }
  co_return *pool;
}

}  // namespace kestrova::config
