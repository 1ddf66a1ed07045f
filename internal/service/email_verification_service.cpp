#include "internal/service/email_verification_service.hpp"

#include <utility>

#include "internal/platform/pg/dbtx.hpp"
#include "internal/service/account_token.hpp"

namespace kestrova::service {

namespace {

constexpr const char* kSubject = "Confirm your e-mail address";

// The link stands on a line of its own, so that mail programs make it one
// link and nothing else.
std::string body(const AccountMailOptions& options, const std::string& token) {
  return "Please confirm that this address belongs to your Kestrova account by\n"
         "opening this link:\n"
         "\n" +
         options.publicURL + "/verify-email?token=" + token +
         "\n"
         "\n"
         "The link can be used once, within " +
         DescribeLifetime(options.verificationTTL) +
         ". If you did not create an account,\n"
         "you can ignore this message.\n";
}

}  // namespace

Task<Result<database::IssueVerificationMailRow>> EmailVerificationService::issue(
    Context& ctx, std::int64_t userID, std::chrono::seconds cooldown) {
  auto token = NewAccountToken();
  if (!token) {
    co_return std::unexpected(std::move(token.error()));
  }
  database::IssueVerificationMailParams params{
      .UserID = userID,
      .Token = *token,
      .TTLSeconds = Seconds(options_.verificationTTL),
      .CooldownSeconds = Seconds(cooldown),
      .Subject = kSubject,
      .Body = body(options_, *token),
  };
  auto issued = co_await tokenRepo_.IssueVerificationMail(ctx, std::move(params));
  if (issued && issued->Queued > 0 && waker_ != nullptr) {
    waker_->Wake();
  }
  co_return issued;
}

Task<Status> EmailVerificationService::SendForNewAccount(Context& ctx, std::int64_t userID) {
  if (!options_.mailOn) {
    co_return Status{};
  }
  // A new account has no earlier mail to wait for.
  auto issued = co_await issue(ctx, userID, std::chrono::seconds(0));
  if (!issued) {
    co_return std::unexpected(std::move(issued.error()));
  }
  co_return Status{};
}

Task<Result<ResendResult>> EmailVerificationService::Resend(Context& ctx, std::int64_t userID) {
  auto user = co_await userRepo_.GetByID(ctx, userID);
  if (!user) {
    if (user.error().Is(pg::ErrNoRows)) {
      co_return ResendResult{.outcome = ResendOutcome::NoAccount};
    }
    co_return std::unexpected(std::move(user.error()));
  }
  if (user->EmailVerified.Valid && user->EmailVerified.Bool) {
    co_return ResendResult{.outcome = ResendOutcome::AlreadyVerified};
  }
  if (user->IsBlocked.Valid && user->IsBlocked.Bool) {
    co_return ResendResult{.outcome = ResendOutcome::Blocked};
  }
  auto issued = co_await issue(ctx, userID, options_.cooldown);
  if (!issued) {
    co_return std::unexpected(std::move(issued.error()));
  }
  if (issued->Queued > 0) {
    co_return ResendResult{.outcome = ResendOutcome::Sent};
  }
  if (issued->RetryAfter > 0) {
    co_return ResendResult{.outcome = ResendOutcome::CoolingDown,
                           .retryAfterSeconds = issued->RetryAfter};
  }
  // Verified (or blocked) between the two statements.
  co_return ResendResult{.outcome = ResendOutcome::AlreadyVerified};
}

Task<Result<bool>> EmailVerificationService::Verify(Context& ctx, const std::string& token) {
  if (!IsWellFormedAccountToken(token)) {
    co_return false;
  }
  auto verified = co_await tokenRepo_.UseVerificationToken(ctx, token);
  if (!verified) {
    if (verified.error().Is(pg::ErrNoRows)) {
      co_return false;
    }
    co_return std::unexpected(std::move(verified.error()));
  }
  co_return true;
}

Task<Result<bool>> EmailVerificationService::IsVerified(Context& ctx, std::int64_t userID) {
  auto user = co_await userRepo_.GetByID(ctx, userID);
  if (!user) {
    if (user.error().Is(pg::ErrNoRows)) {
      co_return false;
    }
    co_return std::unexpected(std::move(user.error()));
  }
  co_return user->EmailVerified.Valid && user->EmailVerified.Bool;
}

}  // namespace kestrova::service
