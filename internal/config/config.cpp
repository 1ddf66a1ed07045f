#include "internal/config/config.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "internal/platform/env/dotenv.hpp"
#include "internal/platform/env/duration.hpp"

namespace kestrova::config {

namespace {

constexpr std::chrono::nanoseconds kFallbackTokenTTL = std::chrono::minutes(15);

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
  cfg.RateLimitRequestsPerMinute = getEnvInt("RATE_LIMIT_REQUESTS_PER_MINUTE", 60);
  cfg.RateLimitBurst = getEnvInt("RATE_LIMIT_BURST", 10);
  cfg.MatchingDefaultRadiusMeters = getEnvInt("MATCHING_DEFAULT_RADIUS_METERS", 10000);
  cfg.MatchingDefaultLimit = getEnvInt("MATCHING_DEFAULT_LIMIT", 20);
  cfg.DatabaseReadURL = getEnv("DATABASE_READ_URL", "");
  const std::string mode = getEnv("DB_STATEMENT_MODE", "prepared");
  if (mode == "unnamed") {
    cfg.DBStatementMode = pg::StatementMode::Unnamed;
  } else if (mode != "prepared") {
    return Fail("DB_STATEMENT_MODE must be prepared or unnamed, not \"" + mode + "\"");
  }
  return cfg;
}

}  // namespace kestrova::config
