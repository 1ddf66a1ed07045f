// Password reset: the mail with a single-use link for whoever can read an
// account's address, the reset that link allows, and the link an operator
// hands out by phone.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/account_token_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/service/account_mail_options.hpp"
#include "internal/service/outbox_waker.hpp"

namespace kestrova::service {

// The new password breaks the registration's rule; the message says which.
extern const ErrorKind ErrPasswordRefused;
// No live account has the e-mail (reset links).
extern const ErrorKind ErrNoAccount;

class PasswordResetService {
 public:
  // waker, when not null, is told after each commit that wrote a mail.
  PasswordResetService(repository::UserRepository& userRepo,
                       repository::AccountTokenRepository& tokenRepo, AccountMailOptions options,
                       OutboxWaker* waker)
      : userRepo_(userRepo), tokenRepo_(tokenRepo), options_(std::move(options)), waker_(waker) {}

  bool MailOn() const { return options_.mailOn; }

  // Writes a reset mail when a live, unblocked account has the e-mail and
  // the e-mail was sent none within the cooldown. Runs the same work, writes
  // included, whether or not there is such an account, so neither the
  // outcome nor its time tells.
  Task<Status> Request(Context& ctx, const std::string& email);
  // True when the token was usable: the password is replaced, the account's
  // refresh tokens revoked, its log-in delay cleared, its address marked
  // verified and, with mail on, the notice of the change written. False for
  // a token unknown, used, expired or malformed. A password the registration
  // would refuse fails with ErrPasswordRefused and leaves the token as it was.
  Task<Result<bool>> Reset(Context& ctx, const std::string& token, const std::string& password);
  // A reset link for the account, written to no mail; fails with
  // ErrNoAccount, or "user account is blocked".
  Task<Result<std::string>> IssueLink(Context& ctx, const std::string& email);

 private:
  repository::UserRepository& userRepo_;
  repository::AccountTokenRepository& tokenRepo_;
  const AccountMailOptions options_;
  OutboxWaker* const waker_;
};

}  // namespace kestrova::service
