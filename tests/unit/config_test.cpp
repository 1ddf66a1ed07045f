#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/config/settings.hpp"
#include "internal/platform/io_threads.hpp"

namespace kestrova::config {
namespace {

using namespace std::chrono_literals;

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
    // Leaves the directory before deleting it, so the process does not stay in a working directory
    // that no longer exists.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a following Load.
  void WriteDotEnv(const std::string& text) { std::ofstream(dir_ + "/.env") << text; }

 private:
  static void Clear() {
    for (const Setting& setting : AllSettings()) {
      unsetenv(std::string(setting.name).c_str());
    }
    unsetenv("KT_SETTING");
  }
  std::string dir_;
  std::filesystem::path previous_;
};

TEST_F(ConfigTest, GetEnvTreatsEmptyAsUnset) {
  EXPECT_EQ(getEnv("KT_SETTING", "fallback"), "fallback");
  setenv("KT_SETTING", "", 1);
  EXPECT_EQ(getEnv("KT_SETTING", "fallback"), "fallback");
  // Blanks around a value are kept, not trimmed.
  setenv("KT_SETTING", " value ", 1);
  EXPECT_EQ(getEnv("KT_SETTING", "fallback"), " value ");
}

// The whole text must be one decimal number that fits 64 bits. Both limits are accepted; one step
// past them, as in 9223372036854775808, gives the default and not the nearest limit.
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
  // The loop ends with "--5" still set, so this checks a truly absent variable apart from the
  // unreadable ones.
  unsetenv("KT_SETTING");
  EXPECT_EQ(getEnvInt("KT_SETTING", kDefault), kDefault);
}

// Zero needs no unit and negative durations pass through. A missing unit ("30"), an unknown one
// ("7d"), an inner space or empty text gives 15 minutes.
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
  // With no password the colon stays, giving "kestrova:@localhost".
  EXPECT_EQ(getDatabaseURL(), "postgres://kestrova:@localhost:5432/kestrova_db?sslmode=disable");

  setenv("DB_USER", "app", 1);
  setenv("DB_PASSWORD", "p@ss/w?rd#", 1);  // inserted as it is, unescaped
  setenv("DB_HOST", "db.internal", 1);
  setenv("DB_PORT", "6543", 1);
  setenv("DB_NAME", "helpdb", 1);
  setenv("DB_SSLMODE", "require", 1);
  EXPECT_EQ(getDatabaseURL(), "postgres://app:p@ss/w?rd#@db.internal:6543/helpdb?sslmode=require");

  // A complete URL wins over the DB_ variables, which are still set here, and its %40 is passed on
  // undecoded.
  setenv("DATABASE_URL", "postgres://u:p%40@h:1/d", 1);
  EXPECT_EQ(getDatabaseURL(), "postgres://u:p%40@h:1/d");
  setenv("DATABASE_URL", "", 1);  // empty counts as unset
  EXPECT_EQ(getDatabaseURL(), "postgres://app:p@ss/w?rd#@db.internal:6543/helpdb?sslmode=require");
}

// Unset and empty are tried separately because both must stop Load with the same message.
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
  EXPECT_EQ(cfg->IOThreads, IoThreads::UsableCores());
  EXPECT_EQ(cfg->EventsRetention, 24h);
  EXPECT_EQ(cfg->EventsHeartbeat, 15s);
  EXPECT_EQ(cfg->DatabaseListenURL, cfg->DatabaseURL);
  EXPECT_EQ(cfg->AdminAddr, "");  // no operations port
}

// The service's own settings: a malformed or out-of-range value stops the
// start with one line naming the setting, the value and what is allowed; the
// values at the edges of the range are taken.
TEST_F(ConfigTest, OwnSettingsRefuseAMalformedValue) {
  struct Case {
    const char* name;
    const char* value;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {"DB_PIPELINE_DEPTH", "65",
       "DB_PIPELINE_DEPTH must be a whole number from 1 to 64, not \"65\""},
      {"DB_PIPELINE_DEPTH", "0",
       "DB_PIPELINE_DEPTH must be a whole number from 1 to 64, not \"0\""},
      {"DB_PIPELINE_DEPTH", "64", nullptr},
      {"IO_THREADS", "abc", "IO_THREADS must be a whole number from 1 to 1024, not \"abc\""},
      {"IO_THREADS", "0", "IO_THREADS must be a whole number from 1 to 1024, not \"0\""},
      {"IO_THREADS", " 4", "IO_THREADS must be a whole number from 1 to 1024, not \" 4\""},
      {"IO_THREADS", "1024", nullptr},
      {"DB_STATEMENT_MODE", "Unnamed",
       "DB_STATEMENT_MODE must be prepared or unnamed, not \"Unnamed\""},
      {"RATE_LIMIT_ENABLED", "yes", "RATE_LIMIT_ENABLED must be true, false, 1 or 0, not \"yes\""},
      {"RATE_LIMIT_MAX_CLIENTS", "10000001",
       "RATE_LIMIT_MAX_CLIENTS must be a whole number from 1 to 10000000, not \"10000001\""},
      {"RATE_LIMIT_MAX_CLIENTS", "1e5",
       "RATE_LIMIT_MAX_CLIENTS must be a whole number from 1 to 10000000, not \"1e5\""},
      {"LOGIN_FAILURES_BEFORE_DELAY", "0",
       "LOGIN_FAILURES_BEFORE_DELAY must be a whole number from 1 to 2147483647, not \"0\""},
      {"TRUSTED_PROXIES", "10.0.0.0/8, proxy.internal",
       "TRUSTED_PROXIES must be IP addresses and CIDR ranges, comma-separated, not "
       "\"proxy.internal\""},
      {"TRUSTED_PROXIES", "10.0.0.0/33",
       "TRUSTED_PROXIES must be IP addresses and CIDR ranges, comma-separated, not "
       "\"10.0.0.0/33\""},
      {"ADMIN_ADDR", "9464",
       "ADMIN_ADDR must be host:port with a port from 0 to 65535, not \"9464\""},
      {"ADMIN_ADDR", "127.0.0.1:99999",
       "ADMIN_ADDR must be host:port with a port from 0 to 65535, not \"127.0.0.1:99999\""},
      {"ADMIN_ADDR", "::1:9464",
       "ADMIN_ADDR must be host:port with a port from 0 to 65535, not \"::1:9464\""},
      {"ADMIN_ADDR", "[::1]:9464", nullptr},
      {"ADMIN_ADDR", ":0", nullptr},
      {"EVENTS_HEARTBEAT", "bogus",
       "EVENTS_HEARTBEAT must be a duration above zero such as 15s, 2m or 1h30m, not \"bogus\""},
      {"EVENTS_RETENTION", "0",
       "EVENTS_RETENTION must be a duration above zero such as 15s, 2m or 1h30m, not \"0\""},
      {"EVENTS_RETENTION", "-1h",
       "EVENTS_RETENTION must be a duration above zero such as 15s, 2m or 1h30m, not \"-1h\""},
      {"EVENTS_MAX_STREAMS_PER_USER", "0",
       "EVENTS_MAX_STREAMS_PER_USER must be a whole number from 1 to 10000, not \"0\""},
      {"EVENTS_MAX_STREAMS", "-1",
       "EVENTS_MAX_STREAMS must be a whole number from 0 to 10000000, not \"-1\""},
      {"EVENTS_MAX_STREAMS", "0", nullptr},
      {"DB_RETRY_WINDOW", "16s",
       "DB_RETRY_WINDOW must be a duration from 0s to 15s such as 10s or 2500ms, not \"16s\""},
      {"DB_RETRY_WINDOW", "-1s",
       "DB_RETRY_WINDOW must be a duration from 0s to 15s such as 10s or 2500ms, not \"-1s\""},
      {"DB_RETRY_WINDOW", "soon",
       "DB_RETRY_WINDOW must be a duration from 0s to 15s such as 10s or 2500ms, not \"soon\""},
      {"DB_RETRY_WINDOW", "0s", nullptr},
      {"DB_RETRY_WINDOW", "15s", nullptr},
  };
  setenv("JWT_SECRET", "s3cret", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    setenv(c.name, c.value, 1);
    auto cfg = Load();
    unsetenv(c.name);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.refusal);
    }
  }
  // Every setting whose rule can refuse a value has a case above.
  for (const Setting& setting : AllSettings()) {
    using Kind = Rule::Kind;
    const Kind kind = setting.rule.kind;
    const bool refusing = kind != Kind::Text && kind != Kind::Required &&
                          kind != Kind::FallbackInteger && kind != Kind::FallbackDuration;
    if (!refusing) {
      continue;
    }
    const bool covered = std::ranges::any_of(
        cases, [&](const Case& c) { return c.refusal != nullptr && setting.name == c.name; });
    EXPECT_TRUE(covered) << setting.name << " has no malformed case";
  }
}

// Where each effective value came from, and what may be shown of it.
TEST_F(ConfigTest, ReadingsSayWhereEachValueCameFrom) {
  setenv("APP_ENV", "staging", 1);
  setenv("JWT_REFRESH_TOKEN_EXPIRY", "7d", 1);
  setenv("DATABASE_URL", "postgres://app:hunter2@db:5432/k?sslmode=require", 1);
  WriteDotEnv(
      "JWT_SECRET=from-dotenv\nAPP_ENV=ignored\nDATABASE_READ_URL=host=r password=pw2 dbname=k\n");
  const Readings readings = Readings::Read(LoadDotEnvFile());
  auto reading = [&](std::string_view name) {
    return *std::ranges::find_if(readings.All(),
                                 [&](const Reading& r) { return r.setting->name == name; });
  };
  struct Case {
    const char* name;
    const char* shown;
    Source source;
  };
  const Case cases[] = {
      {"APP_ENV", "staging", Source::Environment},
      {"JWT_SECRET", "********", Source::DotEnv},
      {"APP_PORT", "8080", Source::Default},
      {"JWT_REFRESH_TOKEN_EXPIRY", "15m", Source::FallBack},
      {"DATABASE_URL", "postgres://app:****@db:5432/k?sslmode=require", Source::Environment},
      {"DATABASE_READ_URL", "host=r password=**** dbname=k", Source::DotEnv},
      {"DATABASE_LISTEN_URL", "postgres://app:****@db:5432/k?sslmode=require", Source::Default},
      {"IO_THREADS", "", Source::Default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading r = reading(c.name);
    if (*c.shown != '\0') {
      EXPECT_EQ(Shown(*r.setting, r.value), c.shown);
    }
    EXPECT_EQ(r.source, c.source);
    EXPECT_TRUE(r.error.empty()) << r.error;
  }
  EXPECT_EQ(reading("JWT_REFRESH_TOKEN_EXPIRY").given, "7d");
  EXPECT_EQ(reading("IO_THREADS").value, std::to_string(IoThreads::UsableCores()));
  EXPECT_FALSE(readings.FirstError().has_value());
}

TEST_F(ConfigTest, LoadReadsTheSettings) {
  setenv("JWT_SECRET", "s3cret", 1);
  setenv("APP_HOST", "127.0.0.1", 1);
  setenv("APP_PORT", "9090", 1);
  setenv("APP_ENV", "production", 1);
  setenv("JWT_ACCESS_TOKEN_EXPIRY", "1h30m", 1);
  setenv("JWT_REFRESH_TOKEN_EXPIRY", "7d", 1);  // no day unit: 15 minutes, not 168 hours
  // A readable number is kept even when negative or zero, unlike the pipeline depth; only the
  // unreadable "abc" below falls back, to 10.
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

// Entries are split at commas, stripped of spaces and tabs at both ends and dropped when empty, so
// a value of only commas and blanks yields no origins. Order and letter case stay as written, and
// "*" may stand beside other entries.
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
  // Without DATABASE_READ_URL the field stays empty and does not take over the main URL.
  EXPECT_EQ(defaults->DatabaseReadURL, "");
  EXPECT_EQ(defaults->DBStatementMode, pg::StatementMode::Prepared);

  setenv("DATABASE_READ_URL", "postgres://r@replica/z", 1);
  struct Case {
    const char* text;
    std::optional<pg::StatementMode> mode;  // nullopt: Load fails
  };
  // Empty means the default, as elsewhere, but a wrong word stops Load instead of falling back.
  // The match is case-sensitive, so "Unnamed" is refused.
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
      {{{"TRUSTED_PROXIES", "10.0.0.0/8, 2001:db8::1 ,192.0.2.0/24"}}, ""},
      // Whatever the other settings say, a bad proxy entry stops start-up.
      {{{"TRUSTED_PROXIES", "10.0.0.0/33"}, {"RATE_LIMIT_ENABLED", "false"}},
       "TRUSTED_PROXIES must be IP addresses and CIDR ranges, comma-separated, not "
       "\"10.0.0.0/33\""},
      {{{"RATE_LIMIT_ENABLED", "true"}, {"RATE_LIMIT_BURST", "0"}},
       "RATE_LIMIT_BURST must be at least 1 when RATE_LIMIT_ENABLED is true, not 0"},
      {{{"RATE_LIMIT_ENABLED", "true"}, {"RATE_LIMIT_REQUESTS_PER_MINUTE", "-5"}},
       "RATE_LIMIT_REQUESTS_PER_MINUTE must be at least 1 when RATE_LIMIT_ENABLED is true, not -5"},
      // Unused while throttling is off: no reason to refuse to start.
      {{{"RATE_LIMIT_BURST", "0"}}, ""},
      // A malformed rate is the first release's setting: its default applies.
      {{{"RATE_LIMIT_ENABLED", "true"}, {"RATE_LIMIT_BURST", "abc"}}, ""},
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

// One bad line discards the whole file: the valid APP_PORT before it has no effect and the port
// stays 8080. Load still succeeds, because the secret comes from the environment.
TEST_F(ConfigTest, LoadIgnoresAMalformedDotEnv) {
  WriteDotEnv("APP_PORT=7070\nnot an assignment\n");
  setenv("JWT_SECRET", "s3cret", 1);
  auto cfg = Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->ServerPort, "8080");
}

}  // namespace
}  // namespace kestrova::config
