// Connection strings: both libpq forms, the pool's own settings, and
// libpq's messages for strings it cannot read.
#include <gtest/gtest.h>

#include "internal/config/db_pool.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/pg/errors.hpp"

namespace kestrova::pg {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct ParseCase {
  const char* input;
  std::vector<std::pair<std::string, std::string>> params;
  int maxConns;  // 0: the default
  int minConns;
  nanoseconds lifetime;
  nanoseconds idleTime;
  nanoseconds healthCheck;
};

TEST(PgParseConfigTest, ReadsBothFormsAndTakesOutThePoolSettings) {
  const ParseCase cases[] = {
      {"postgres://u:p%40ss@db.example:5433/app?sslmode=disable",
       {{"user", "u"},
        {"password", "p@ss"},
        {"dbname", "app"},
        {"host", "db.example"},
        {"port", "5433"},
        {"sslmode", "disable"}},
       0,
       0,
       hours(1),
       minutes(30),
       minutes(1)},
      {"postgresql://localhost/app?pool_max_conns=7&application_name=x&pool_min_conns=2"
       "&pool_max_conn_lifetime=2h&pool_max_conn_idle_time=5m&pool_health_check_period=10s",
       {{"application_name", "x"}, {"dbname", "app"}, {"host", "localhost"}},
       7,
       2,
       hours(2),
       minutes(5),
       seconds(10)},
      {"host=localhost port=5433 pool_max_conns = 9 dbname=app application_name='a b\\'c'",
       {{"application_name", "a b'c"}, {"dbname", "app"}, {"host", "localhost"}, {"port", "5433"}},
       9,
       0,
       hours(1),
       minutes(30),
       minutes(1)},
      {"options='-c pool_x=1' pool_min_conns=1",
       {{"options", "-c pool_x=1"}},
       0,
       1,
       hours(1),
       minutes(30),
       minutes(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto config = ParseConfig(c.input);
    ASSERT_TRUE(config) << config.error().message();
    auto params = config->connParams;
    std::sort(params.begin(), params.end());
    auto expected = c.params;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(params, expected);
    if (c.maxConns != 0) {
      EXPECT_EQ(config->maxConns, c.maxConns);
    } else {
      EXPECT_GE(config->maxConns, 4);
    }
    EXPECT_EQ(config->minConns, c.minConns);
    EXPECT_EQ(config->maxConnLifetime, c.lifetime);
    EXPECT_EQ(config->maxConnIdleTime, c.idleTime);
    EXPECT_EQ(config->healthCheckPeriod, c.healthCheck);
  }
}

TEST(PgParseConfigTest, RefusesMalformedStringsWithLibpqsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://h/db?bogus=1", "invalid URI query parameter: \"bogus\""},
      {"host", "missing \"=\" after \"host\" in connection info string"},
      {"host='abc", "unterminated quoted string in connection info string"},
      {"nonsense=1", "invalid connection option \"nonsense\""},
      {"postgres://h/db?pool_max_conns=abc",
       "cannot parse pool_max_conns: invalid integer \"abc\""},
      {"pool_max_conn_lifetime=7d", "cannot parse pool_max_conn_lifetime: invalid duration \"7d\""},
      // The password never shows in the message.
      {"postgresql://u:s3cret@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://u:xxxxx@[::1/db\""},
  };
  for (const auto& [input, message] : cases) {
    auto config = ParseConfig(input);
    ASSERT_FALSE(config) << input;
    EXPECT_EQ(config.error().message(), message);
  }
}

TEST(PgParseConfigTest, TheServiceSettingsReplaceThoseOfTheURL) {
  auto config = ParseConfig(
      "postgres://h/db?pool_max_conns=2&pool_min_conns=0&pool_max_conn_lifetime=1s"
      "&pool_max_conn_idle_time=1s&pool_health_check_period=1s");
  ASSERT_TRUE(config);
  config::ApplyPoolSettings(*config);
  EXPECT_EQ(config->maxConns, 25);
  EXPECT_EQ(config->minConns, 5);
  EXPECT_EQ(config->maxConnLifetime, hours(1));
  EXPECT_EQ(config->maxConnIdleTime, minutes(30));
  EXPECT_EQ(config->healthCheckPeriod, minutes(1));
}

TEST(PgErrorsTest, SqlStateIsReadFromTheFieldThroughWrapping) {
  Error server = detail::ServerError({"ERROR", "22012", "division by zero", "", ""});
  EXPECT_EQ(server.message(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(SqlState(server), "22012");
  EXPECT_EQ(SqlState(Error::Wrap("failed to divide", server)), "22012");
  // A text that merely looks like a server error carries no SQLSTATE.
  EXPECT_EQ(SqlState(Error("ERROR: division by zero (SQLSTATE 22012)")), "");
  EXPECT_EQ(SqlState(Error("closed pool")), "");
}

}  // namespace
}  // namespace kestrova::pg
