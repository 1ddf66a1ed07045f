// The account mails' settings as their services take them.
#pragma once

#include "internal/config/account_mail_config.hpp"
#include "internal/config/mail_config.hpp"
#include "internal/service/account_mail_options.hpp"

namespace kestrova::cli {

// Whether mail goes anywhere, and the links' base, come from the mail
// settings that also choose the transport.
inline service::AccountMailOptions AccountMailOptions(const config::AccountMailConfig& cfg,
                                                      const config::MailConfig& mail) {
  return {.mailOn = mail.On(),
          .publicURL = mail.PublicURL,
          .verificationTTL = cfg.EmailVerificationTTL,
          .resetTTL = cfg.PasswordResetTTL,
          .cooldown = cfg.MailCooldown};
}

}  // namespace kestrova::cli
