// The account mails' settings as their services take them.
#pragma once

#include "internal/config/account_mail_config.hpp"
#include "internal/service/account_mail_options.hpp"

namespace kestrova::cli {

inline service::AccountMailOptions AccountMailOptions(const config::AccountMailConfig& cfg) {
  return {.mailOn = cfg.MailOn,
          .publicURL = cfg.PublicURL,
          .verificationTTL = cfg.EmailVerificationTTL,
          .resetTTL = cfg.PasswordResetTTL,
          .cooldown = cfg.MailCooldown};
}

}  // namespace kestrova::cli
