// The account mails' settings: defaults, accepted values, and the one-line
// refusal of a malformed or out-of-range value that stops the start.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "internal/config/account_mail_config.hpp"

namespace kestrova::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVariables[] = {
    "EMAIL_VERIFICATION_TTL",
    "PASSWORD_RESET_TTL",
    "MAIL_COOLDOWN",
    "REQUIRE_VERIFIED_EMAIL",
};

class AccountMailConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }

 private:
  static void clear() {
    for (const char* name : kVariables) {
      unsetenv(name);
    }
  }
};

TEST_F(AccountMailConfigTest, DefaultsSetTheFlows) {
  auto cfg = LoadAccountMailConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->EmailVerificationTTL, 48h);
  EXPECT_EQ(cfg->PasswordResetTTL, 30min);
  EXPECT_EQ(cfg->MailCooldown, 60s);
  EXPECT_FALSE(cfg->RequireVerifiedEmail);
}

TEST_F(AccountMailConfigTest, ReadsTheSettings) {
  setenv("EMAIL_VERIFICATION_TTL", "72h", 1);
  setenv("PASSWORD_RESET_TTL", "15m", 1);
  setenv("MAIL_COOLDOWN", "0", 1);
  setenv("REQUIRE_VERIFIED_EMAIL", "true", 1);
  auto cfg = LoadAccountMailConfig();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->EmailVerificationTTL, 72h);
  EXPECT_EQ(cfg->PasswordResetTTL, 15min);
  EXPECT_EQ(cfg->MailCooldown, 0s);
  EXPECT_TRUE(cfg->RequireVerifiedEmail);
}

TEST_F(AccountMailConfigTest, RefusesMalformedAndOutOfRangeValuesNamingThem) {
  struct Case {
    const char* name;
    const char* value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"EMAIL_VERIFICATION_TTL", "2d",
       "EMAIL_VERIFICATION_TTL must be a whole number of seconds from 1s to 720h, such as 48h, "
       "not \"2d\""},
      {"EMAIL_VERIFICATION_TTL", "0s",
       "EMAIL_VERIFICATION_TTL must be a whole number of seconds from 1s to 720h, such as 48h, "
       "not \"0s\""},
      {"EMAIL_VERIFICATION_TTL", "721h",
       "EMAIL_VERIFICATION_TTL must be a whole number of seconds from 1s to 720h, such as 48h, "
       "not \"721h\""},
      {"PASSWORD_RESET_TTL", "1.5s",
       "PASSWORD_RESET_TTL must be a whole number of seconds from 1s to 24h, such as 30m, not "
       "\"1.5s\""},
      {"PASSWORD_RESET_TTL", "-30m",
       "PASSWORD_RESET_TTL must be a whole number of seconds from 1s to 24h, such as 30m, not "
       "\"-30m\""},
      {"MAIL_COOLDOWN", "60",
       "MAIL_COOLDOWN must be a whole number of seconds from 0s to 24h, such as 60s, not \"60\""},
      {"REQUIRE_VERIFIED_EMAIL", "yes",
       "REQUIRE_VERIFIED_EMAIL must be true or false, not \"yes\""},
  };
  for (const Case& c : cases) {
    setenv(c.name, c.value, 1);
    auto cfg = LoadAccountMailConfig();
    unsetenv(c.name);
    ASSERT_FALSE(cfg.has_value()) << c.name << "=" << c.value;
    EXPECT_EQ(cfg.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kestrova::config
