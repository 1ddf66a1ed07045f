// The settings of the account mails (address verification, password reset),
// read once at start-up after Load: how long their links last, how often one
// account may be sent one, whether unverified accounts may ask for and offer
// help, where the links point and whether mail is on at all.
#pragma once

#include <chrono>
#include <string>

#include "internal/platform/error.hpp"

namespace kestrova::config {

struct AccountMailConfig {
  // SMTP_URL or MAIL_DIR is set.
  bool MailOn = false;
  // PUBLIC_URL without a trailing slash: the front end the links open.
  std::string PublicURL = "http://127.0.0.1:8080";
  std::chrono::seconds EmailVerificationTTL = std::chrono::hours(48);
  std::chrono::seconds PasswordResetTTL = std::chrono::minutes(30);
  std::chrono::seconds MailCooldown = std::chrono::seconds(60);
  bool RequireVerifiedEmail = false;
};

// Unset or empty settings keep their defaults; a malformed or out-of-range
// one fails with one line that names it, its value and what is allowed.
Result<AccountMailConfig> LoadAccountMailConfig();

}  // namespace kestrova::config
