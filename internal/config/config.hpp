// The service's settings, read once from the environment (optionally seeded
// from .env) at start-up and never changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/net/client_address.hpp"
#include "internal/platform/pg/conninfo.hpp"

namespace kestrova::config {

struct Config {
  std::string DatabaseURL;
  std::string ServerHost;
  std::string ServerPort;
  std::string AppEnv;
  std::string JWTSecret;
  std::chrono::nanoseconds JWTAccessTokenTTL{};
  std::chrono::nanoseconds JWTRefreshTokenTTL{};
  std::vector<std::string> CORSAllowedOrigins;
  std::vector<std::string> CORSAllowedMethods;
  std::vector<std::string> CORSAllowedHeaders;
  std::int64_t RateLimitRequestsPerMinute = 0;
  std::int64_t RateLimitBurst = 0;
  std::int64_t MatchingDefaultRadiusMeters = 0;
  std::int64_t MatchingDefaultLimit = 0;
  int DBPipelineDepth = 1;  // statements in flight per pooled connection
  // How long after a statement's first failure it may still run again
  // (DB_RETRY_WINDOW, 0 to 15 s; 0 runs nothing again after a pause).
  std::chrono::nanoseconds DBRetryWindow = std::chrono::seconds(10);
  // I/O threads; 0: one per core the process may run on.
  unsigned IOThreads = 0;
  // "host:port" of the operations port (metrics, readiness); empty: none.
  std::string AdminAddr;
  // Where the map searches and the request-type list read; empty: the primary.
  std::string DatabaseReadURL;
  pg::StatementMode DBStatementMode = pg::StatementMode::Prepared;
  // Throttling of registration, log-in and refresh; everything below is
  // used only when it is on.
  bool RateLimitEnabled = false;
  // The most client addresses whose buckets are kept.
  std::int64_t RateLimitMaxClients = 0;
  // Failed log-ins for one e-mail within 15 minutes before it is delayed.
  std::int64_t LoginFailuresBeforeDelay = 0;
  // The peers whose X-Forwarded-For names the client (TRUSTED_PROXIES).
  net::TrustedProxies TrustedProxies;
  // Live events: the listening connection's URL (the primary itself, never a
  // pooler in transaction mode), how long events are kept, the comment sent
  // on a quiet stream, and the limits on open streams.
  std::string DatabaseListenURL;
  std::chrono::nanoseconds EventsRetention = std::chrono::hours(24);
  std::chrono::nanoseconds EventsHeartbeat = std::chrono::seconds(15);
  std::int64_t EventsMaxStreamsPerUser = 8;
  std::int64_t EventsMaxStreams = 20000;
};

// Loads .env from the working directory, then the settings (settings.hpp):
// fails when JWT_SECRET is unset or empty, when one of the service's own
// settings is malformed or out of range, or when throttling is on with a
// rate or burst below one.
Result<Config> Load();

// Loads .env from the working directory (a missing or malformed file sets
// nothing) and returns the names of the variables it set.
std::vector<std::string> LoadDotEnvFile();
// The Config of settings already read, or the first refusal.
Result<Config> FromReadings(const Readings& readings);

// Only what reaching the database takes, read as Load reads it (.env first):
// for the operators' commands, which sign no tokens and need no JWT_SECRET.
struct DatabaseSettings {
  std::string DatabaseURL;
  // Where the URL came from, for a message about it: "DATABASE_URL from the
  // environment", "DATABASE_URL from .env" or "built from the DB_ variables".
  std::string DatabaseURLOrigin;
  // True when neither DATABASE_URL nor any DB_ variable is set.
  bool DatabaseURLIsDefault = false;
  pg::StatementMode DBStatementMode = pg::StatementMode::Prepared;
};
Result<DatabaseSettings> LoadDatabaseSettings();

// The variable's value, or defaultValue when it is unset or empty.
std::string getEnv(std::string_view key, std::string_view defaultValue);
// The variable as a decimal signed 64-bit integer, or defaultValue when it is
// unset, empty, malformed or out of range.
std::int64_t getEnvInt(std::string_view key, std::int64_t defaultValue);
// The duration the text denotes, or 15 minutes when it does not parse.
std::chrono::nanoseconds parseDuration(std::string_view text);
// DATABASE_URL when set and not empty, else buildDatabaseURL().
std::string getDatabaseURL();
// The URL made of the DB_ variables, their parts inserted unescaped.
std::string buildDatabaseURL();
// The comma-separated entries of the variable, each without the blanks around
// it; empty entries are dropped, so unset or empty yields an empty list.
std::vector<std::string> getEnvList(std::string_view key);

}  // namespace kestrova::config
