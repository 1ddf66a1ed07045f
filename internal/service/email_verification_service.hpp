// Verified addresses: the mail with a single-use link that proves an
// account's owner reads its address, the check of that link, and the rule
// that may keep unverified accounts from asking and offering help.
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

// What asking for the verification mail again came to.
enum class ResendOutcome {
  Sent,
  AlreadyVerified,
  CoolingDown,  // one was sent within the cooldown
  Blocked,
  NoAccount,  // the account is gone
};

struct ResendResult {
  ResendOutcome outcome = ResendOutcome::Sent;
  std::int64_t retryAfterSeconds = 0;  // for CoolingDown
};

class EmailVerificationService {
 public:
  // waker, when not null, is told after each commit that wrote a mail.
  EmailVerificationService(repository::UserRepository& userRepo,
                           repository::AccountTokenRepository& tokenRepo,
                           AccountMailOptions options, OutboxWaker* waker)
      : userRepo_(userRepo), tokenRepo_(tokenRepo), options_(std::move(options)), waker_(waker) {}

  bool MailOn() const { return options_.mailOn; }

  // Writes the first verification mail of a new account; nothing when mail
  // is off.
  Task<Status> SendForNewAccount(Context& ctx, std::int64_t userID);
  // A new token (voiding the older one) and its mail, at most one per cooldown.
  Task<Result<ResendResult>> Resend(Context& ctx, std::int64_t userID);
  // True when the token was usable: it is used up and the account's address
  // verified. False for a token unknown, used, expired or malformed.
  Task<Result<bool>> Verify(Context& ctx, const std::string& token);
  // Whether the account's address is verified; false for an account that is gone.
  Task<Result<bool>> IsVerified(Context& ctx, std::int64_t userID);

 private:
  Task<Result<database::IssueVerificationMailRow>> issue(Context& ctx, std::int64_t userID,
                                                         std::chrono::seconds cooldown);

  repository::UserRepository& userRepo_;
  repository::AccountTokenRepository& tokenRepo_;
  const AccountMailOptions options_;
  OutboxWaker* const waker_;
};

}  // namespace kestrova::service
