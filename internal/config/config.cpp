#include "internal/config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "internal/platform/env/dotenv.hpp"
#include "internal/platform/env/duration.hpp"

namespace kestrova::config {

namespace {

constexpr std::chrono::nanoseconds kFallbackTokenTTL = std::chrono::minutes(15);
constexpr std::int64_t kDefaultPipelineDepth = 8;
constexpr std::int64_t kMaxPipelineDepth = 64;
constexpr std::chrono::seconds kLongestRetryWindow{15};
constexpr std::int64_t kMaxIOThreads = 1024;
constexpr std::int64_t kDefaultRateLimitMaxClients = 100'000;
// About 50 bytes a client, all taken at start-up: 10 million is half a GiB.
constexpr std::int64_t kMaxRateLimitClients = 10'000'000;
constexpr std::int64_t kDefaultLoginFailuresBeforeDelay = 5;

Status loadThrottling(Config& cfg) {
  const std::string enabled = getEnv("RATE_LIMIT_ENABLED", "false");
  if (enabled == "true" || enabled == "1") {
    cfg.RateLimitEnabled = true;
  } else if (enabled != "false" && enabled != "0") {
    return Fail("RATE_LIMIT_ENABLED must be true or false, not \"" + enabled + "\"");
  }
  cfg.RateLimitMaxClients = getEnvInt("RATE_LIMIT_MAX_CLIENTS", kDefaultRateLimitMaxClients);
  cfg.LoginFailuresBeforeDelay =
      getEnvInt("LOGIN_FAILURES_BEFORE_DELAY", kDefaultLoginFailuresBeforeDelay);
  auto proxies = net::TrustedProxies::Parse(getEnvList("TRUSTED_PROXIES"));
  if (!proxies) {
    return std::unexpected(std::move(proxies.error()));
  }
  cfg.TrustedProxies = std::move(*proxies);
  if (!cfg.RateLimitEnabled) {
    return {};
  }
  const std::pair<std::string_view, std::int64_t> positive[] = {
      {"RATE_LIMIT_REQUESTS_PER_MINUTE", cfg.RateLimitRequestsPerMinute},
      {"RATE_LIMIT_BURST", cfg.RateLimitBurst},
      {"RATE_LIMIT_MAX_CLIENTS", cfg.RateLimitMaxClients},
      {"LOGIN_FAILURES_BEFORE_DELAY", cfg.LoginFailuresBeforeDelay},
  };
  for (const auto& [name, value] : positive) {
    if (value < 1) {
      return Fail(std::string(name) + " must be at least 1 when RATE_LIMIT_ENABLED is true, not " +
                  std::to_string(value));
    }
  }
  if (cfg.RateLimitMaxClients > kMaxRateLimitClients) {
    return Fail("RATE_LIMIT_MAX_CLIENTS must be at most " + std::to_string(kMaxRateLimitClients) +
                ", not " + std::to_string(cfg.RateLimitMaxClients));
  }
  return {};
}

}  // namespace

std::string getEnv(std::string_view key, std::string_view defaultValue) {
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') {
    return std::string(defaultValue);
  }
  return value;
}

std::int64_t getEnvInt(std::string_view key, std::int64_t defaultValue) {
  std::string text = getEnv(key, "");
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Only digits may follow the one optional sign: no blanks, no second sign.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') {
    return defaultValue;
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return defaultValue;
  }
  constexpr std::uint64_t kMaxPositive = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kMaxPositive) {
      return defaultValue;
    }
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  }
  if (magnitude > kMaxPositive - 1) {
    return defaultValue;
  }
  return static_cast<std::int64_t>(magnitude);
}

std::vector<std::string> getEnvList(std::string_view key) {
  const std::string text = getEnv(key, "");
  std::vector<std::string> entries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    constexpr std::string_view kBlanks = " \t";
    const std::size_t first = entry.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
      continue;
    }
    entry = entry.substr(first, entry.find_last_not_of(kBlanks) - first + 1);
    entries.emplace_back(entry);
  }
  return entries;
}

std::chrono::nanoseconds parseDuration(std::string_view text) {
  return env::ParseDuration(text).value_or(kFallbackTokenTTL);
}

std::string getDatabaseURL() {
  if (std::string url = getEnv("DATABASE_URL", ""); !url.empty()) {
    return url;
  }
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

Result<pg::StatementMode> getStatementMode() {
  const std::string mode = getEnv("DB_STATEMENT_MODE", "prepared");
  if (mode == "unnamed") {
    return pg::StatementMode::Unnamed;
  }
  if (mode != "prepared") {
    return Fail("DB_STATEMENT_MODE must be prepared or unnamed, not \"" + mode + "\"");
  }
  return pg::StatementMode::Prepared;
}

Result<Config> Load() {
  // A missing or malformed .env is no error: the environment alone suffices.
  (void)env::LoadDotEnv(".env");

  Config cfg;
  cfg.DatabaseURL = getDatabaseURL();
  cfg.ServerHost = getEnv("APP_HOST", "0.0.0.0");
  cfg.ServerPort = getEnv("APP_PORT", "8080");
  cfg.AppEnv = getEnv("APP_ENV", "development");
  cfg.JWTSecret = getEnv("JWT_SECRET", "");
  if (cfg.JWTSecret.empty()) {
    return Fail("JWT_SECRET environment variable is required");
  }
  cfg.JWTAccessTokenTTL = parseDuration(getEnv("JWT_ACCESS_TOKEN_EXPIRY", "15m"));
  cfg.JWTRefreshTokenTTL = parseDuration(getEnv("JWT_REFRESH_TOKEN_EXPIRY", "168h"));
  cfg.CORSAllowedOrigins = getEnvList("CORS_ALLOWED_ORIGINS");
  cfg.RateLimitRequestsPerMinute = getEnvInt("RATE_LIMIT_REQUESTS_PER_MINUTE", 60);
  cfg.RateLimitBurst = getEnvInt("RATE_LIMIT_BURST", 10);
  cfg.MatchingDefaultRadiusMeters = getEnvInt("MATCHING_DEFAULT_RADIUS_METERS", 10000);
  cfg.MatchingDefaultLimit = getEnvInt("MATCHING_DEFAULT_LIMIT", 20);
  // The default is measured (bench/journal.md, "Pipelined statements"); 1 sends one
  // statement at a time per connection.
  cfg.DBPipelineDepth = static_cast<int>(std::clamp<std::int64_t>(
      getEnvInt("DB_PIPELINE_DEPTH", kDefaultPipelineDepth), 1, kMaxPipelineDepth));
  cfg.IOThreads =
      static_cast<unsigned>(std::clamp<std::int64_t>(getEnvInt("IO_THREADS", 0), 0, kMaxIOThreads));
  cfg.AdminAddr = getEnv("ADMIN_ADDR", "");
  cfg.DatabaseReadURL = getEnv("DATABASE_READ_URL", "");
  cfg.DatabaseListenURL = getEnv("DATABASE_LISTEN_URL", cfg.DatabaseURL);
  // A duration that does not parse, or is not positive, keeps its default.
  auto positiveDuration = [](std::string_view key, std::chrono::nanoseconds fallback) {
    auto parsed = env::ParseDuration(getEnv(key, ""));
    return parsed && parsed->count() > 0 ? *parsed : fallback;
  };
  cfg.EventsRetention = positiveDuration("EVENTS_RETENTION", std::chrono::hours(24));
  cfg.EventsHeartbeat = positiveDuration("EVENTS_HEARTBEAT", std::chrono::seconds(15));
  cfg.EventsMaxStreamsPerUser =
      std::max<std::int64_t>(1, getEnvInt("EVENTS_MAX_STREAMS_PER_USER", 8));
  cfg.EventsMaxStreams = std::max<std::int64_t>(0, getEnvInt("EVENTS_MAX_STREAMS", 20000));
  // How long a statement may run again across a restart of the database;
  // never beyond the 15 s in which an answer must be written.
  if (auto window = env::ParseDuration(getEnv("DB_RETRY_WINDOW", ""));
      window && window->count() >= 0) {
    cfg.DBRetryWindow = std::min<std::chrono::nanoseconds>(*window, kLongestRetryWindow);
  }
  auto mode = getStatementMode();
  if (!mode) {
    return std::unexpected(std::move(mode.error()));
  }
  cfg.DBStatementMode = *mode;
  if (Status throttling = loadThrottling(cfg); !throttling) {
    return std::unexpected(std::move(throttling.error()));
  }
  return cfg;
}

Result<DatabaseSettings> LoadDatabaseSettings() {
  (void)env::LoadDotEnv(".env");
  auto mode = getStatementMode();
  if (!mode) {
    return std::unexpected(std::move(mode.error()));
  }
  return DatabaseSettings{.DatabaseURL = getDatabaseURL(), .DBStatementMode = *mode};
}

}  // namespace kestrova::config
