#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"

namespace kestrova::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVariables[] = {
    "APP_HOST",
    "APP_PORT",
    "APP_ENV",
    "JWT_SECRET",
    "JWT_ACCESS_TOKEN_EXPIRY",
    "JWT_REFRESH_TOKEN_EXPIRY",
    "RATE_LIMIT_REQUESTS_PER_MINUTE",
    "RATE_LIMIT_BURST",
    "MATCHING_DEFAULT_RADIUS_METERS",
    "MATCHING_DEFAULT_LIMIT",
    "DATABASE_URL",
    "DB_USER",
    "DB_PASSWORD",
    "DB_HOST",
    "DB_PORT",
    "DB_NAME",
    "DB_SSLMODE",
    "CORS_ALLOWED_ORIGINS",
    "DB_PIPELINE_DEPTH",
    "IO_THREADS",
    "ADMIN_ADDR",
    "DATABASE_READ_URL",
    "DB_STATEMENT_MODE",
    "RATE_LIMIT_ENABLED",
    "RATE_LIMIT_MAX_CLIENTS",
    "LOGIN_FAILURES_BEFORE_DELAY",
    "TRUSTED_PROXIES",
    "KT_SETTING",
};

// Runs each test in an empty private working directory (so no .env is found
// unless the test writes one) with none of the settings in the environment.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrova-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    Clear();
  }
  void TearDown() override {
    Clear();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  void WriteDotEnv(const std::string& text) { std::ofstream(dir_ + "/.env") << text; }

 private:
  static void Clear() {
    for (const char* name : kVariables) {
      unsetenv(name);
    }
  }
  std::string dir_;
  std::filesystem::path previous_;
};

TEST_F(ConfigTest, GetEnvTreatsEmptyAsUnset) {
  EXPECT_EQ(getEnv("KT_SETTING", "fallback"), "fallback");
  setenv("KT_SETTING", "", 1);
  EXPECT_EQ(getEnv("KT_SETTING", "fallback"), "fallback");
  setenv("KT_SETTING", " value ", 1);
  EXPECT_EQ(getEnv("KT_SETTING", "fallback"), " value ");
}

TEST_F(ConfigTest, GetEnvIntAcceptsOnlyASignedDecimal) {
  constexpr std::int64_t kDefault = 10;
  const std::pair<const char*, std::int64_t> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", kDefault},
      {"-9223372036854775809", kDefault},
      {"99999999999999999999999", kDefault},
      {"", kDefault},
      {"abc", kDefault},
      {" 5", kDefault},
      {"5 ", kDefault},
      {"1_000", kDefault},
      {"1,000", kDefault},
      {"1.5", kDefault},
      {"1e3", kDefault},
      {"0x10", kDefault},
      {"+", kDefault},
      {"-", kDefault},
      {"+-5", kDefault},
      {"--5", kDefault},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    setenv("KT_SETTING", text, 1);
    EXPECT_EQ(getEnvInt("KT_SETTING", kDefault), want);
  }
  unsetenv("KT_SETTING");
  EXPECT_EQ(getEnvInt("KT_SETTING", kDefault), kDefault);
}

TEST_F(ConfigTest, ParseDurationFallsBackToFifteenMinutes) {
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"1h30m", 90min}, {"168h", 168h}, {"0", 0ns},  {"-5s", -5s},
      {"7d", 15min},    {"30", 15min},  {"", 15min}, {"1 h", 15min},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseDuration(text), want);
  }
}

TEST_F(ConfigTest, DatabaseURLFromTheDBVariables) {
  EXPECT_EQ(getDatabaseURL(), "postgres://kestrova:@localhost:5432/kestrova_db?sslmode=disable");

  setenv("DB_USER", "app", 1);
  setenv("DB_PASSWORD", "p@ss/w?rd#", 1);  // inserted as it is, unescaped
  setenv("DB_HOST", "db.internal", 1);
  setenv("DB_PORT", "6543", 1);
  setenv("DB_NAME", "helpdb", 1);
  setenv("DB_SSLMODE", "require", 1);
  EXPECT_EQ(getDatabaseURL(), "postgres://app:p@ss/w?rd#@db.internal:6543/helpdb?sslmode=require");

  setenv("DATABASE_URL", "postgres://u:p%40@h:1/d", 1);
  EXPECT_EQ(getDatabaseURL(), "postgres://u:p%40@h:1/d");
  setenv("DATABASE_URL", "", 1);  // empty counts as unset
  EXPECT_EQ(getDatabaseURL(), "postgres://app:p@ss/w?rd#@db.internal:6543/helpdb?sslmode=require");
}

TEST_F(ConfigTest, LoadRequiresTheSecret) {
  auto missing = Load();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "JWT_SECRET environment variable is required");

  setenv("JWT_SECRET", "", 1);
  auto empty = Load();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "JWT_SECRET environment variable is required");
}

TEST_F(ConfigTest, LoadAppliesTheDefaults) {
  setenv("JWT_SECRET", "s3cret", 1);
  setenv("APP_PORT", "", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->DatabaseURL, "postgres://kestrova:@localhost:5432/kestrova_db?sslmode=disable");
  EXPECT_EQ(cfg->ServerHost, "0.0.0.0");
  EXPECT_EQ(cfg->ServerPort, "8080");
  EXPECT_EQ(cfg->AppEnv, "development");
  EXPECT_EQ(cfg->JWTSecret, "s3cret");
  EXPECT_EQ(cfg->JWTAccessTokenTTL, 15min);
  EXPECT_EQ(cfg->JWTRefreshTokenTTL, 168h);
  EXPECT_TRUE(cfg->CORSAllowedOrigins.empty());
  EXPECT_TRUE(cfg->CORSAllowedMethods.empty());
  EXPECT_TRUE(cfg->CORSAllowedHeaders.empty());
  EXPECT_EQ(cfg->RateLimitRequestsPerMinute, 60);
  EXPECT_EQ(cfg->RateLimitBurst, 10);
  EXPECT_EQ(cfg->MatchingDefaultRadiusMeters, 10000);
  EXPECT_EQ(cfg->MatchingDefaultLimit, 20);
  EXPECT_EQ(cfg->DBPipelineDepth, 8);
  EXPECT_EQ(cfg->IOThreads, 0u);  // one per usable core
  EXPECT_EQ(cfg->AdminAddr, "");  // no operations port
}

TEST_F(ConfigTest, PipelineDepthIsKeptBetweenOneAndSixtyFour) {
  setenv("JWT_SECRET", "s3cret", 1);
  for (auto [text, want] : {std::pair{"3", 3}, std::pair{"1", 1}, std::pair{"0", 1},
                            std::pair{"-5", 1}, std::pair{"1000", 64}, std::pair{"x", 8}}) {
    setenv("DB_PIPELINE_DEPTH", text, 1);
    auto cfg = Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->DBPipelineDepth, want) << text;
  }
}

TEST_F(ConfigTest, IOThreadsAreKeptBetweenNoneSetAndOneThousandTwentyFour) {
  setenv("JWT_SECRET", "s3cret", 1);
  for (auto [text, want] : {std::pair{"4", 4u}, std::pair{"1", 1u}, std::pair{"0", 0u},
                            std::pair{"-2", 0u}, std::pair{"5000", 1024u}, std::pair{"x", 0u}}) {
    setenv("IO_THREADS", text, 1);
    auto cfg = Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->IOThreads, want) << text;
  }
}

TEST_F(ConfigTest, LoadReadsTheSettings) {
  setenv("JWT_SECRET", "s3cret", 1);
  setenv("APP_HOST", "127.0.0.1", 1);
  setenv("APP_PORT", "9090", 1);
  setenv("APP_ENV", "production", 1);
  setenv("JWT_ACCESS_TOKEN_EXPIRY", "1h30m", 1);
  setenv("JWT_REFRESH_TOKEN_EXPIRY", "7d", 1);  // no day unit: 15 minutes, not 168 hours
  setenv("RATE_LIMIT_REQUESTS_PER_MINUTE", "-3", 1);
  setenv("RATE_LIMIT_BURST", "abc", 1);
  setenv("MATCHING_DEFAULT_RADIUS_METERS", "+7", 1);
  setenv("MATCHING_DEFAULT_LIMIT", "0", 1);
  setenv("DATABASE_URL", "postgres://x@y/z", 1);
  setenv("DB_HOST", "ignored", 1);
  setenv("ADMIN_ADDR", "127.0.0.1:9464", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->DatabaseURL, "postgres://x@y/z");
  EXPECT_EQ(cfg->ServerHost, "127.0.0.1");
  EXPECT_EQ(cfg->ServerPort, "9090");
  EXPECT_EQ(cfg->AppEnv, "production");
  EXPECT_EQ(cfg->JWTAccessTokenTTL, 90min);
  EXPECT_EQ(cfg->JWTRefreshTokenTTL, 15min);
  EXPECT_EQ(cfg->RateLimitRequestsPerMinute, -3);
  EXPECT_EQ(cfg->RateLimitBurst, 10);
  EXPECT_EQ(cfg->MatchingDefaultRadiusMeters, 7);
  EXPECT_EQ(cfg->MatchingDefaultLimit, 0);
  EXPECT_EQ(cfg->AdminAddr, "127.0.0.1:9464");
}

TEST_F(ConfigTest, LoadReadsTheAllowedOrigins) {
  using Origins = std::vector<std::string>;
  const std::pair<const char*, Origins> cases[] = {
      {"", {}},
      {" ,\t, ", {}},
      {"*", {"*"}},
      {"https://app.example.org", {"https://app.example.org"}},
      {" https://a.example , http://127.0.0.1:5173,,\thttps://B.example\t,",
       {"https://a.example", "http://127.0.0.1:5173", "https://B.example"}},
      {"https://a.example,*", {"https://a.example", "*"}},
      {"https://a.example/ x", {"https://a.example/ x"}},  // kept as given inside an entry
  };
  setenv("JWT_SECRET", "s3cret", 1);
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    setenv("CORS_ALLOWED_ORIGINS", text, 1);
    auto cfg = Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->CORSAllowedOrigins, want);
    EXPECT_TRUE(cfg->CORSAllowedMethods.empty());
    EXPECT_TRUE(cfg->CORSAllowedHeaders.empty());
  }
}

TEST_F(ConfigTest, LoadReadsTheScaleOutSettings) {
  setenv("JWT_SECRET", "s3cret", 1);
  auto defaults = Load();
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  EXPECT_EQ(defaults->DatabaseReadURL, "");
  EXPECT_EQ(defaults->DBStatementMode, pg::StatementMode::Prepared);

  setenv("DATABASE_READ_URL", "postgres://r@replica/z", 1);
  struct Case {
    const char* text;
    std::optional<pg::StatementMode> mode;  // nullopt: Load fails
  };
  for (const Case& c :
       {Case{"", pg::StatementMode::Prepared}, Case{"prepared", pg::StatementMode::Prepared},
        Case{"unnamed", pg::StatementMode::Unnamed}, Case{"Unnamed", std::nullopt},
        Case{"simple", std::nullopt}}) {
    setenv("DB_STATEMENT_MODE", c.text, 1);
    auto cfg = Load();
    if (!c.mode) {
      ASSERT_FALSE(cfg.has_value()) << c.text;
      EXPECT_EQ(cfg.error().message(), "DB_STATEMENT_MODE must be prepared or unnamed, not \"" +
                                           std::string(c.text) + "\"");
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << c.text << ": " << cfg.error().message();
    EXPECT_EQ(cfg->DBStatementMode, *c.mode) << c.text;
    EXPECT_EQ(cfg->DatabaseReadURL, "postgres://r@replica/z");
  }
}

TEST_F(ConfigTest, LoadReadsTheThrottlingSettings) {
  setenv("JWT_SECRET", "s3cret", 1);
  auto defaults = Load();
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message();
  EXPECT_FALSE(defaults->RateLimitEnabled);
  EXPECT_EQ(defaults->RateLimitMaxClients, 100000);
  EXPECT_EQ(defaults->LoginFailuresBeforeDelay, 5);
  EXPECT_TRUE(defaults->TrustedProxies.Empty());

  struct Case {
    std::vector<std::pair<const char*, const char*>> settings;
    std::string error;  // empty: Load succeeds
  };
  const Case cases[] = {
      {{{"RATE_LIMIT_ENABLED", "true"}}, ""},
      {{{"RATE_LIMIT_ENABLED", "1"}}, ""},
      {{{"RATE_LIMIT_ENABLED", "0"}}, ""},
      {{{"RATE_LIMIT_ENABLED", "yes"}}, "RATE_LIMIT_ENABLED must be true or false, not \"yes\""},
      {{{"TRUSTED_PROXIES", "10.0.0.0/8, 2001:db8::1 ,192.0.2.0/24"}}, ""},
      {{{"TRUSTED_PROXIES", "10.0.0.0/8,proxy.internal"}},
       "TRUSTED_PROXIES: \"proxy.internal\" is neither an IP address nor a CIDR range"},
      // Whatever the other settings say, a bad proxy entry stops start-up.
      {{{"TRUSTED_PROXIES", "10.0.0.0/33"}, {"RATE_LIMIT_ENABLED", "false"}},
       "TRUSTED_PROXIES: \"10.0.0.0/33\" is neither an IP address nor a CIDR range"},
      {{{"RATE_LIMIT_ENABLED", "true"}, {"RATE_LIMIT_BURST", "0"}},
       "RATE_LIMIT_BURST must be at least 1 when RATE_LIMIT_ENABLED is true, not 0"},
      {{{"RATE_LIMIT_ENABLED", "true"}, {"RATE_LIMIT_REQUESTS_PER_MINUTE", "-5"}},
       "RATE_LIMIT_REQUESTS_PER_MINUTE must be at least 1 when RATE_LIMIT_ENABLED is true, not -5"},
      {{{"RATE_LIMIT_ENABLED", "true"}, {"RATE_LIMIT_MAX_CLIENTS", "0"}},
       "RATE_LIMIT_MAX_CLIENTS must be at least 1 when RATE_LIMIT_ENABLED is true, not 0"},
      {{{"RATE_LIMIT_ENABLED", "true"}, {"RATE_LIMIT_MAX_CLIENTS", "10000001"}},
       "RATE_LIMIT_MAX_CLIENTS must be at most 10000000, not 10000001"},
      {{{"RATE_LIMIT_ENABLED", "true"}, {"LOGIN_FAILURES_BEFORE_DELAY", "0"}},
       "LOGIN_FAILURES_BEFORE_DELAY must be at least 1 when RATE_LIMIT_ENABLED is true, not 0"},
      // Unused while throttling is off: no reason to refuse to start.
      {{{"RATE_LIMIT_BURST", "0"}}, ""},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.settings) {
      setenv(name, value, 1);
    }
    auto cfg = Load();
    std::string label;
    for (const auto& [name, value] : c.settings) {
      label.append(name).append("=").append(value).append(" ");
      unsetenv(name);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.has_value()) << label;
      EXPECT_EQ(cfg.error().message(), c.error) << label;
    } else {
      EXPECT_TRUE(cfg.has_value()) << label << cfg.error().message();
    }
  }

  setenv("RATE_LIMIT_ENABLED", "true", 1);
  setenv("RATE_LIMIT_MAX_CLIENTS", "500", 1);
  setenv("LOGIN_FAILURES_BEFORE_DELAY", "3", 1);
  setenv("TRUSTED_PROXIES", "10.0.0.0/8", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_TRUE(cfg->RateLimitEnabled);
  EXPECT_EQ(cfg->RateLimitMaxClients, 500);
  EXPECT_EQ(cfg->LoginFailuresBeforeDelay, 3);
  EXPECT_TRUE(cfg->TrustedProxies.Trusts(*net::ParseIP("10.1.2.3")));
  EXPECT_FALSE(cfg->TrustedProxies.Trusts(*net::ParseIP("11.1.2.3")));
}

TEST_F(ConfigTest, LoadSeedsFromDotEnvWithoutOverriding) {
  setenv("APP_ENV", "", 1);  // present but empty: not replaced, so the default applies
  setenv("APP_HOST", "10.0.0.1", 1);
  WriteDotEnv(
      "JWT_SECRET=from-dotenv\nAPP_ENV=staging\nAPP_HOST=10.9.9.9\nAPP_PORT=7070\n"
      "CORS_ALLOWED_ORIGINS=https://app.example.org\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->JWTSecret, "from-dotenv");
  EXPECT_EQ(cfg->AppEnv, "development");
  EXPECT_EQ(cfg->ServerHost, "10.0.0.1");
  EXPECT_EQ(cfg->ServerPort, "7070");
  EXPECT_EQ(cfg->CORSAllowedOrigins, std::vector<std::string>{"https://app.example.org"});
}

TEST_F(ConfigTest, LoadIgnoresAMalformedDotEnv) {
  WriteDotEnv("APP_PORT=7070\nnot an assignment\n");
  setenv("JWT_SECRET", "s3cret", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->ServerPort, "8080");
}

}  // namespace
}  // namespace kestrova::config
