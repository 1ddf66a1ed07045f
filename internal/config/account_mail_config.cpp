#include "internal/config/account_mail_config.hpp"

#include <string_view>

#include "internal/config/config.hpp"
#include "internal/platform/env/duration.hpp"

namespace kestrova::config {

namespace {

using std::chrono::seconds;

struct DurationRule {
  std::string_view name;
  seconds AccountMailConfig::*member;
  seconds least;
  seconds most;
  std::string_view allowed;  // what the error names
};

Status loadDuration(const DurationRule& rule, AccountMailConfig& cfg) {
  const std::string text = getEnv(rule.name, "");
  if (text.empty()) {
    return {};
  }
  auto parsed = env::ParseDuration(text);
  auto refuse = [&] {
    return Fail(std::string(rule.name) + " must be " + std::string(rule.allowed) + ", not \"" +
                text + "\"");
  };
  // Only whole seconds: the links and the cooldown count in seconds.
  if (!parsed || parsed->count() % 1'000'000'000 != 0) {
    return refuse();
  }
  const auto value = std::chrono::duration_cast<seconds>(*parsed);
  if (value < rule.least || value > rule.most) {
    return refuse();
  }
  cfg.*rule.member = value;
  return {};
}

Result<bool> loadBool(std::string_view name, bool fallback) {
  const std::string text = getEnv(name, "");
  if (text.empty()) {
    return fallback;
  }
  if (text == "true" || text == "1") {
    return true;
  }
  if (text == "false" || text == "0") {
    return false;
  }
  return Fail(std::string(name) + " must be true or false, not \"" + text + "\"");
}

}  // namespace

Result<AccountMailConfig> LoadAccountMailConfig() {
  AccountMailConfig cfg;
  const DurationRule rules[] = {
      {"EMAIL_VERIFICATION_TTL", &AccountMailConfig::EmailVerificationTTL, seconds(1),
       std::chrono::hours(24 * 30), "a whole number of seconds from 1s to 720h, such as 48h"},
      {"PASSWORD_RESET_TTL", &AccountMailConfig::PasswordResetTTL, seconds(1),
       std::chrono::hours(24), "a whole number of seconds from 1s to 24h, such as 30m"},
      {"MAIL_COOLDOWN", &AccountMailConfig::MailCooldown, seconds(0), std::chrono::hours(24),
       "a whole number of seconds from 0s to 24h, such as 60s"},
  };
  for (const DurationRule& rule : rules) {
    if (Status loaded = loadDuration(rule, cfg); !loaded) {
      return std::unexpected(std::move(loaded.error()));
    }
  }
  auto require = loadBool("REQUIRE_VERIFIED_EMAIL", false);
  if (!require) {
    return std::unexpected(std::move(require.error()));
  }
  cfg.RequireVerifiedEmail = *require;
  return cfg;
}

}  // namespace kestrova::config
