// The count of failed log-ins per e-mail against the real database: the
// delay from the threshold on, doubling up to 15 minutes; the quiet spell
// after which counting starts again; no failure lost when many arrive at
// once; rows of a fixed size, and stale ones cleared by later failures.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

class LoginFailureQueries : public DbTest {
 protected:
  void fail(const std::string& email, std::int32_t threshold = 3) {
    auto done = Run(queries().RecordLoginFailure(ctx(), email, threshold));
    ASSERT_TRUE(done) << done.error().message();
  }
  std::int64_t delay(const std::string& email) {
    auto seconds = Run(queries().GetLoginDelay(ctx(), email));
    EXPECT_TRUE(seconds) << seconds.error().message();
    return seconds.value_or(-1);
  }
  // The row's failures and its delay in whole seconds after the last failure.
  std::string row(const std::string& email) {
    return Sql(
        "SELECT failures || ' ' || coalesce(extract(epoch FROM delayed_until - last_failed_at)"
        "::bigint::text, 'none') FROM login_failures WHERE email_key = sha256(convert_to(" +
        quote(email) + ", 'UTF8'))");
  }
  static std::string quote(const std::string& text) { return "'" + text + "'"; }
  static std::string email() { return "victim-" + UniqueSuffix() + "@example.test"; }
};

TEST_F(LoginFailureQueries, TheDelayStartsAtTheThresholdAndDoublesUpToFifteenMinutes) {
  const std::string victim = email();
  EXPECT_EQ(delay(victim), 0);
  const char* const want[] = {"1 none", "2 none", "3 1", "4 2", "5 4", "6 8"};
  for (const char* expected : want) {
    fail(victim);
    EXPECT_EQ(row(victim), expected);
  }
  EXPECT_EQ(delay(victim), 8);
  // Far along, the delay stays at 15 minutes.
  Sql("UPDATE login_failures SET failures = 2000000000 WHERE email_key = sha256(convert_to(" +
      quote(victim) + ", 'UTF8'))");
  fail(victim);
  EXPECT_EQ(row(victim), "1000001 900");
  EXPECT_EQ(delay(victim), 900);

  ASSERT_TRUE(Run(queries().ClearLoginFailures(ctx(), victim)));
  EXPECT_EQ(row(victim), "");
  EXPECT_EQ(delay(victim), 0);
}

TEST_F(LoginFailureQueries, CountingStartsAgainAfterAQuietSpell) {
  const std::string victim = email();
  for (int i = 0; i < 4; ++i) {
    fail(victim);
  }
  EXPECT_EQ(row(victim), "4 2");
  // The spell is counted from the end of the delay, not from the failure,
  // so even the longest delay is followed by 15 quiet minutes.
  EXPECT_EQ(Sql("SELECT extract(epoch FROM forget_at - delayed_until)::bigint FROM "
                "login_failures WHERE email_key = sha256(convert_to(" +
                quote(victim) + ", 'UTF8'))"),
            "900");
  Sql("UPDATE login_failures SET forget_at = now() - interval '1 second', delayed_until = NULL "
      "WHERE email_key = sha256(convert_to(" +
      quote(victim) + ", 'UTF8'))");
  fail(victim);
  EXPECT_EQ(row(victim), "1 none");
}

TEST_F(LoginFailureQueries, SimultaneousFailuresAreAllCounted) {
  const std::string victim = email();
  std::vector<std::future<Status>> pending;
  for (int i = 0; i < 40; ++i) {
    pending.push_back(boost::asio::co_spawn(TestPool::Get().io(),
                                            queries().RecordLoginFailure(ctx(), victim, 1000),
                                            boost::asio::use_future));
  }
  for (auto& done : pending) {
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(done.get());
  }
  EXPECT_EQ(row(victim), "40 none");
}

TEST_F(LoginFailureQueries, RowsHaveAFixedSizeAndStaleOnesAreCleared) {
  const std::string huge(100000, 'a');
  fail(huge);
  EXPECT_EQ(Sql("SELECT octet_length(email_key) FROM login_failures WHERE email_key = "
                "sha256(convert_to(" +
                quote(huge) + ", 'UTF8'))"),
            "32");
  EXPECT_EQ(delay(huge), 0);

  std::vector<std::string> stale;
  for (int i = 0; i < 4; ++i) {
    stale.push_back(email());
    fail(stale.back());
  }
  std::string list;
  for (const auto& e : stale) {
    list +=
        (list.empty() ? "" : ", ") + std::string("sha256(convert_to(") + quote(e) + ", 'UTF8'))";
  }
  // Back-dated far enough to be the oldest stale rows of all.
  Sql("UPDATE login_failures SET forget_at = '2000-01-01' WHERE email_key IN (" + list + ")");
  fail(email());
  EXPECT_EQ(Sql("SELECT count(*) FROM login_failures WHERE email_key IN (" + list + ")"), "0");
}

}  // namespace
}  // namespace kestrova::testing
