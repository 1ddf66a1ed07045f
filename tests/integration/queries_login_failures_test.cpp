// Log-in attempts per e-mail and client network against the real database:
// the delay from the threshold on, doubling up to 15 minutes; the looser
// count per e-mail over unfamiliar networks and the networks an account
// logged in from; the quiet spell after which counting starts again; no
// more attempts taken than the threshold when many arrive at once; rows of
// a fixed size, and stale ones cleared by later attempts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "tests/support/db_fixture.hpp"

namespace kestrova::testing {
namespace {

constexpr std::string_view kNetwork = "198.51.100.0/24";

class LoginFailureQueries : public DbTest {
 protected:
  // The attempt's wait in seconds, 0 when it was taken; threshold 3 per pair
  // and 12 per e-mail.
  std::int64_t take(const std::string& email, std::string_view network = kNetwork) {
    auto wait = Run(queries().TakeLoginAttempt(ctx(), email, std::string(network), 3, 12));
    EXPECT_TRUE(wait) << wait.error().message();
    return wait.value_or(-1);
  }
  void succeed(const std::string& email, std::string_view network = kNetwork) {
    auto done = Run(queries().RecordLoginSuccess(ctx(), email, std::string(network)));
    ASSERT_TRUE(done) << done.error().message();
  }
  // A row's attempts and its delay in whole seconds after the last one; the
  // e-mail's row over all networks when network is empty.
  std::string row(const std::string& email, std::string_view network = kNetwork) {
    return Sql(
        "SELECT failures || ' ' || coalesce(extract(epoch FROM delayed_until - "
        "last_failed_at)::bigint::text, 'none') FROM login_failures WHERE " +
        of(email, network));
  }
  // Ends the e-mail's delays, keeping the counts.
  void release(const std::string& email) {
    Sql("UPDATE login_failures SET delayed_until = NULL WHERE email_key = " + key(email));
  }
  static std::string of(const std::string& email, std::string_view network) {
    return "email_key = " + key(email) +
           (network.empty() ? " AND network IS NULL"
                            : " AND network = '" + std::string(network) + "'");
  }
  static std::string key(const std::string& email) {
    return "sha256(convert_to('" + email + "', 'UTF8'))";
  }
  static std::string email() { return "victim-" + UniqueSuffix() + "@example.test"; }
};

TEST_F(LoginFailureQueries, TheDelayStartsAtTheThresholdAndDoublesUpToFifteenMinutes) {
  const std::string victim = email();
  const char* const want[] = {"1 none", "2 none", "3 1", "4 2", "5 4", "6 8"};
  for (const char* expected : want) {
    release(victim);
    EXPECT_EQ(take(victim), 0) << expected;
    EXPECT_EQ(row(victim), expected);
  }
  // A refused attempt is not counted.
  EXPECT_EQ(take(victim), 8);
  EXPECT_EQ(row(victim), "6 8");
  // Far along, the delay stays at 15 minutes.
  Sql("UPDATE login_failures SET failures = 2000000000, delayed_until = NULL WHERE " +
      of(victim, kNetwork));
  EXPECT_EQ(take(victim), 0);
  EXPECT_EQ(row(victim), "1000001 900");
  EXPECT_EQ(take(victim), 900);

  ASSERT_TRUE(Run(queries().ClearLoginFailures(ctx(), victim)));
  EXPECT_EQ(Sql("SELECT count(*) FROM login_failures WHERE email_key = " + key(victim)), "0");
  EXPECT_EQ(take(victim), 0);
}

// Every network counts for itself; the e-mail's count over all of them is
// looser, and networks it logged in from within 90 days are spared by it.
TEST_F(LoginFailureQueries, TheEmailsCountSparesItsOwnNetworks) {
  const std::string victim = email();
  succeed(victim, "192.0.2.0/24");
  succeed(victim, "2001:db8:1:2::/64");
  succeed(victim, "203.0.113.0/24");
  Sql("UPDATE login_networks SET last_login_at = now() - interval '91 days' WHERE email_key = " +
      key(victim) + " AND network = '203.0.113.0/24'");
  for (int n = 0; n < 12; ++n) {
    EXPECT_EQ(take(victim, "10.0." + std::to_string(n) + ".0/24"), 0) << n;
  }
  EXPECT_EQ(row(victim, ""), "12 1");
  EXPECT_EQ(row(victim, "10.0.0.0/24"), "1 none");
  // Drawn out, so that it cannot end while the cases run.
  Sql("UPDATE login_failures SET delayed_until = now() + interval '60 seconds' WHERE " +
      of(victim, ""));
  struct Case {
    std::string network;
    std::int64_t wait;
  };
  for (const auto& [network, wait] : std::vector<Case>{{"10.0.99.0/24", 60},
                                                       {"203.0.113.0/24", 60},  // 91 days ago
                                                       {"192.0.2.0/24", 0},
                                                       {"2001:db8:1:2::/64", 0}}) {
    EXPECT_EQ(take(victim, network), wait) << network;
  }
  // Attempts from the account's own networks leave the e-mail's count alone.
  EXPECT_EQ(Sql("SELECT failures FROM login_failures WHERE " + of(victim, "")), "12");
  EXPECT_EQ(row(victim, "192.0.2.0/24"), "1 none");

  // A success clears only its own network's count.
  EXPECT_EQ(take(victim, "192.0.2.0/24"), 0);
  succeed(victim, "192.0.2.0/24");
  EXPECT_EQ(row(victim, "192.0.2.0/24"), "");
  EXPECT_EQ(Sql("SELECT failures FROM login_failures WHERE " + of(victim, "")), "12");
  EXPECT_EQ(row(victim, "2001:db8:1:2::/64"), "1 none");
}

TEST_F(LoginFailureQueries, CountingStartsAgainAfterAQuietSpell) {
  const std::string victim = email();
  for (int i = 0; i < 4; ++i) {
    release(victim);
    EXPECT_EQ(take(victim), 0);
  }
  EXPECT_EQ(row(victim), "4 2");
  // The spell is counted from the end of the delay, not from the attempt,
  // so even the longest delay is followed by 15 quiet minutes.
  EXPECT_EQ(Sql("SELECT extract(epoch FROM forget_at - delayed_until)::bigint FROM "
                "login_failures WHERE " +
                of(victim, kNetwork)),
            "900");
  Sql("UPDATE login_failures SET forget_at = now() - interval '1 second', delayed_until = NULL "
      "WHERE email_key = " +
      key(victim));
  EXPECT_EQ(take(victim), 0);
  EXPECT_EQ(row(victim), "1 none");
  EXPECT_EQ(row(victim, ""), "1 none");
}

// Simultaneous attempts queue on their rows: each sees those before it, so
// no more than the threshold are taken, and every one taken is counted.
TEST_F(LoginFailureQueries, SimultaneousAttemptsTakeNoMoreThanTheThreshold) {
  for (const std::int32_t threshold : {5, 1000}) {
    const std::string victim = email();
    std::vector<std::future<Result<std::int64_t>>> pending;
    for (int i = 0; i < 40; ++i) {
      pending.push_back(boost::asio::co_spawn(
          TestPool::Get().io(),
          queries().TakeLoginAttempt(ctx(), victim, std::string(kNetwork), threshold, 4000),
          boost::asio::use_future));
    }
    int taken = 0;
    for (auto& done : pending) {
      ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      auto wait = done.get();
      ASSERT_TRUE(wait) << wait.error().message();
      taken += *wait == 0 ? 1 : 0;
    }
    EXPECT_EQ(taken, std::min(threshold, 40)) << threshold;
    EXPECT_EQ(Sql("SELECT failures FROM login_failures WHERE " + of(victim, kNetwork)),
              std::to_string(taken));
  }
}

TEST_F(LoginFailureQueries, RowsHaveAFixedSizeAndStaleOnesAreCleared) {
  const std::string huge(100000, 'a');
  EXPECT_EQ(take(huge), 0);
  EXPECT_EQ(Sql("SELECT string_agg(octet_length(email_key)::text, ',') FROM login_failures "
                "WHERE email_key = " +
                key(huge)),
            "32,32");

  std::vector<std::string> stale;
  for (int i = 0; i < 2; ++i) {
    stale.push_back(email());
    EXPECT_EQ(take(stale.back()), 0);
    succeed(stale.back(), "10.9." + std::to_string(i) + ".0/24");
  }
  std::string list;
  for (const auto& e : stale) {
    list += (list.empty() ? "" : ", ") + key(e);
  }
  // Back-dated far enough to be the oldest stale rows of all: the next
  // attempt (four rows) and the next success (four networks) remove them.
  Sql("UPDATE login_failures SET forget_at = '2000-01-01' WHERE email_key IN (" + list + ")");
  Sql("UPDATE login_networks SET last_login_at = '2000-01-01' WHERE email_key IN (" + list + ")");
  // Tests running beside this one sweep too, and a row another sweep holds
  // locked is skipped until that sweep commits; so a few attempts are allowed.
  const auto left = [&](const std::string& table) {
    return Sql("SELECT count(*) FROM " + table + " WHERE email_key IN (" + list + ")");
  };
  for (int i = 0; i < 3 && left("login_failures") != "0"; ++i) {
    EXPECT_EQ(take(email()), 0);
  }
  EXPECT_EQ(left("login_failures"), "0");
  for (int i = 0; i < 3 && left("login_networks") != "0"; ++i) {
    succeed(email());
  }
  EXPECT_EQ(left("login_networks"), "0");
}

}  // namespace
}  // namespace kestrova::testing
