#include "internal/config/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>

#include "internal/platform/env/dotenv.hpp"
#include "internal/platform/env/duration.hpp"

namespace kestrova::config {

namespace {

constexpr std::chrono::nanoseconds kFallbackTokenTTL = std::chrono::minutes(15);

// The rate and the burst are read by the first release's rule (a malformed
// number means the default); with throttling on they must make sense.
Status checkThrottling(const Config& cfg) {
  if (!cfg.RateLimitEnabled) {
    return {};
  }
  const std::pair<std::string_view, std::int64_t> positive[] = {
      {"RATE_LIMIT_REQUESTS_PER_MINUTE", cfg.RateLimitRequestsPerMinute},
      {"RATE_LIMIT_BURST", cfg.RateLimitBurst},
  };
  for (const auto& [name, value] : positive) {
    if (value < 1) {
      return Fail(std::string(name) + " must be at least 1 when RATE_LIMIT_ENABLED is true, not " +
                  std::to_string(value));
    }
  }
  return {};
}

// The variables buildDatabaseURL makes the URL of.
constexpr std::string_view kURLParts[] = {"DB_USER", "DB_PASSWORD", "DB_HOST",
                                          "DB_PORT", "DB_NAME",     "DB_SSLMODE"};

pg::StatementMode statementMode(const Readings& readings) {
  return readings.Text("DB_STATEMENT_MODE") == "unnamed" ? pg::StatementMode::Unnamed
                                                         : pg::StatementMode::Prepared;
}

}  // namespace

std::string getEnv(std::string_view key, std::string_view defaultValue) {
  // The key is copied into a string because getenv needs a terminating null, which a string_view
  // does not promise.
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') {
    return std::string(defaultValue);
  }
  return value;
}

std::int64_t getEnvInt(std::string_view key, std::int64_t defaultValue) {
  return ParseInteger(getEnv(key, "")).value_or(defaultValue);
}

std::vector<std::string> getEnvList(std::string_view key) {
  return SplitList(getEnv(key, ""));
}

std::chrono::nanoseconds parseDuration(std::string_view text) {
  return env::ParseDuration(text).value_or(kFallbackTokenTTL);
}

std::string buildDatabaseURL() {
  // The parts go in as they are: a password with reserved characters has to
  // be given, escaped, through DATABASE_URL.
  std::string url = "postgres://";
  url.append(getEnv("DB_USER", "kestrova"))
      .append(":")
      .append(getEnv("DB_PASSWORD", ""))
      .append("@")
      .append(getEnv("DB_HOST", "localhost"))
      .append(":")
      .append(getEnv("DB_PORT", "5432"))
      .append("/")
      .append(getEnv("DB_NAME", "kestrova_db"))
      .append("?sslmode=")
      .append(getEnv("DB_SSLMODE", "disable"));
  return url;
}

std::string getDatabaseURL() {
  if (std::string url = getEnv("DATABASE_URL", ""); !url.empty()) {
    return url;
  }
  return buildDatabaseURL();
}

std::vector<std::string> LoadDotEnvFile() {
  // A missing or malformed .env is no error: the environment alone suffices.
  return env::LoadDotEnv(".env").value_or(std::vector<std::string>{});
}

Result<Config> FromReadings(const Readings& r) {
  if (auto refused = r.FirstError()) {
    return Fail(*refused);
  }
  Config cfg;
  cfg.DatabaseURL = r.Text("DATABASE_URL");
  cfg.ServerHost = r.Text("APP_HOST");
  cfg.ServerPort = r.Text("APP_PORT");
  cfg.AppEnv = r.Text("APP_ENV");
  cfg.JWTSecret = r.Text("JWT_SECRET");
  cfg.JWTAccessTokenTTL = r.Duration("JWT_ACCESS_TOKEN_EXPIRY");
  cfg.JWTRefreshTokenTTL = r.Duration("JWT_REFRESH_TOKEN_EXPIRY");
  cfg.CORSAllowedOrigins = r.List("CORS_ALLOWED_ORIGINS");
  cfg.RateLimitRequestsPerMinute = r.Integer("RATE_LIMIT_REQUESTS_PER_MINUTE");
  cfg.RateLimitBurst = r.Integer("RATE_LIMIT_BURST");
  cfg.MatchingDefaultRadiusMeters = r.Integer("MATCHING_DEFAULT_RADIUS_METERS");
  cfg.MatchingDefaultLimit = r.Integer("MATCHING_DEFAULT_LIMIT");
  // The default is measured (bench/journal.md, "Pipelined statements"); 1 sends one
  // statement at a time per connection.
  cfg.DBPipelineDepth = static_cast<int>(r.Integer("DB_PIPELINE_DEPTH"));
  cfg.IOThreads = static_cast<unsigned>(r.Integer("IO_THREADS"));
  cfg.AdminAddr = r.Text("ADMIN_ADDR");
  cfg.DatabaseReadURL = r.Text("DATABASE_READ_URL");
  cfg.DBStatementMode = statementMode(r);
  cfg.DBRetryWindow = r.Duration("DB_RETRY_WINDOW");
  cfg.RateLimitEnabled = r.Flag("RATE_LIMIT_ENABLED");
  cfg.RateLimitMaxClients = r.Integer("RATE_LIMIT_MAX_CLIENTS");
  cfg.LoginFailuresBeforeDelay = r.Integer("LOGIN_FAILURES_BEFORE_DELAY");
  auto proxies = net::TrustedProxies::Parse(r.List("TRUSTED_PROXIES"));
  if (!proxies) {
    return std::unexpected(std::move(proxies.error()));
  }
  cfg.TrustedProxies = std::move(*proxies);
  // EVENTS_DATABASE_URL is the name the service's own advice gives;
  // DATABASE_LISTEN_URL, the older one, still counts.
  cfg.DatabaseListenURL = r.Text("EVENTS_DATABASE_URL");
  if (cfg.DatabaseListenURL.empty()) {
    cfg.DatabaseListenURL = r.Text("DATABASE_LISTEN_URL");
  }
  cfg.EventsRetention = r.Duration("EVENTS_RETENTION");
  cfg.EventsHeartbeat = r.Duration("EVENTS_HEARTBEAT");
  cfg.EventsMaxStreamsPerUser = r.Integer("EVENTS_MAX_STREAMS_PER_USER");
  cfg.EventsMaxStreams = r.Integer("EVENTS_MAX_STREAMS");
  if (Status throttling = checkThrottling(cfg); !throttling) {
    return std::unexpected(std::move(throttling.error()));
  }
  return cfg;
}

Result<Config> Load() {
  const std::vector<std::string> fromDotEnv = LoadDotEnvFile();
  return FromReadings(Readings::Read(fromDotEnv));
}

Result<DatabaseSettings> LoadDatabaseSettings() {
  const std::vector<std::string> fromDotEnv = LoadDotEnvFile();
  const Readings readings = Readings::Read(fromDotEnv);
  DatabaseSettings settings;
  for (const Reading& reading : readings.All()) {
    const std::string_view name = reading.setting->name;
    if (name == "DB_STATEMENT_MODE" && !reading.error.empty()) {
      return Fail(reading.error);
    }
    if (name == "DATABASE_URL") {
      settings.DatabaseURL = reading.value;
      settings.DatabaseURLOrigin =
          reading.source == Source::Default
              ? "built from the DB_ variables"
              : "DATABASE_URL from " +
                    std::string(reading.source == Source::DotEnv ? ".env" : "the environment");
      settings.DatabaseURLIsDefault = reading.source == Source::Default;
    }
    if (std::ranges::find(kURLParts, name) != std::end(kURLParts) &&
        reading.source != Source::Default) {
      settings.DatabaseURLIsDefault = false;
    }
  }
  settings.DBStatementMode = statementMode(readings);
  return settings;
}

}  // namespace kestrova::config
