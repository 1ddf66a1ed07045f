#include "internal/config/db_pool.hpp"

#include <chrono>
#include <utility>

#include "internal/config/config.hpp"

namespace kestrova::config {

void ApplyPoolSettings(pg::PoolConfig& config, PoolTuning tuning) {
  config.maxConns = 25;
  config.minConns = 5;
  config.maxConnLifetime = std::chrono::hours(1);
  config.maxConnIdleTime = std::chrono::minutes(30);
  config.healthCheckPeriod = std::chrono::minutes(1);
  config.pipelineDepth = tuning.pipelineDepth;
  config.statementMode = tuning.statementMode;
  config.retryWindow = tuning.retryWindow;
}

namespace {

Result<pg::PoolConfig> parsePool(std::string_view url, PoolTuning tuning) {
  auto config = pg::ParseConfig(url);
  if (!config) {
    return Wrap("failed to parse database URL", config.error());
  }
  ApplyPoolSettings(*config, tuning);
  return config;
}

}  // namespace

Result<pg::DatabaseConfig> ServiceDatabaseConfig(const Config& cfg) {
  const PoolTuning tuning{
      .pipelineDepth = cfg.DBPipelineDepth,
      .statementMode = cfg.DBStatementMode,
      .retryWindow = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.DBRetryWindow)};
  auto primary = parsePool(cfg.DatabaseURL, tuning);
  if (!primary) {
    return Wrap("failed to connect to database", primary.error());
  }
  pg::DatabaseConfig config{.primary = *primary, .replica = {}, .listen = {}};
  if (!cfg.DatabaseReadURL.empty()) {
    auto replica = parsePool(cfg.DatabaseReadURL, tuning);
    if (!replica) {
      return Wrap("failed to connect to read replica", replica.error());
    }
    config.replica = std::move(*replica);
  }
  auto listen = pg::ParseConfig(cfg.DatabaseListenURL);
  if (!listen) {
    return Wrap("failed to parse database listen URL", listen.error());
  }
  config.listen = std::move(*listen);
  return config;
}

namespace {

Task<Result<std::unique_ptr<pg::Database>>> failed(Error error) {
  co_return std::unexpected(std::move(error));
}

}  // namespace

// Not a coroutine itself: GCC 12 takes the database a coroutine frame would
// hold on its way out for part of the frame, and warns.
Task<Result<std::unique_ptr<pg::Database>>> NewDBPool(Context& ctx, std::string_view databaseURL,
                                                      PoolTuning tuning) {
  auto primary = parsePool(databaseURL, tuning);
  if (!primary) {
    return failed(std::move(primary.error()));
  }
  return pg::Database::Open(
      ctx, pg::DatabaseConfig{.primary = *primary, .replica = {}, .listen = *primary});
}

}  // namespace kestrova::config
