// The account mail endpoints: verifying an address and asking for its mail
// again, asking for a password reset and carrying it out.
#pragma once

#include "internal/platform/http/handler.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/email_verification_service.hpp"
#include "internal/service/password_reset_service.hpp"

namespace kestrova::handlers {

class AccountMailHandler {
 public:
  AccountMailHandler(service::EmailVerificationService& verification,
                     service::PasswordResetService& reset)
      : verification_(verification), reset_(reset) {}

  // POST /auth/verify-email {"token"}
  Task<void> VerifyEmail(http::ResponseWriter& w, http::Request& r);
  // POST /auth/verify-email/resend, for the caller's own account
  Task<void> ResendVerification(http::ResponseWriter& w, http::Request& r);
  // POST /auth/forgot-password {"email"}: the same answer for every address
  Task<void> ForgotPassword(http::ResponseWriter& w, http::Request& r);
  // POST /auth/reset-password {"token", "password"}
  Task<void> ResetPassword(http::ResponseWriter& w, http::Request& r);

 private:
  service::EmailVerificationService& verification_;
  service::PasswordResetService& reset_;
};

}  // namespace kestrova::handlers
