// The settings of the account mails (address verification, password reset),
// read once at start-up after Load: how long their links last, how often one
// account may be sent one and whether unverified accounts may ask for and
// offer help. Where the links point and whether mail is on at all are the
// mail settings' (mail_config.hpp).
#pragma once

#include <chrono>

#include "internal/platform/error.hpp"

namespace kestrova::config {

struct AccountMailConfig {
  std::chrono::seconds EmailVerificationTTL = std::chrono::hours(48);
  std::chrono::seconds PasswordResetTTL = std::chrono::minutes(30);
  std::chrono::seconds MailCooldown = std::chrono::seconds(60);
  bool RequireVerifiedEmail = false;
};

// Unset or empty settings keep their defaults; a malformed or out-of-range
// one fails with one line that names it, its value and what is allowed.
Result<AccountMailConfig> LoadAccountMailConfig();

}  // namespace kestrova::config
