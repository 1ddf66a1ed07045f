#include "internal/service/password_reset_service.hpp"

#include <utility>

#include "internal/pkg/password/password.hpp"
#include "internal/platform/cpu/cpu_pool.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/service/account_token.hpp"

namespace kestrova::service {

const ErrorKind ErrPasswordRefused{"password refused"};
const ErrorKind ErrNoAccount{"no account"};

namespace {

constexpr const char* kResetSubject = "Reset your Kestrova password";
constexpr const char* kChangedSubject = "Your Kestrova password was changed";

std::string resetLink(const AccountMailOptions& options, const std::string& token) {
  return options.publicURL + "/reset-password?token=" + token;
}

// The link stands on a line of its own, so that mail programs make it one
// link and nothing else.
std::string resetBody(const AccountMailOptions& options, const std::string& token) {
  return "Someone asked to reset the password of the Kestrova account for this\n"
         "address. To choose a new password, open this link:\n"
         "\n" +
         resetLink(options, token) +
         "\n"
         "\n"
         "The link can be used once, within " +
         DescribeLifetime(options.resetTTL) +
         ". If you did not ask for it, you\n"
         "can ignore this message: your password stays as it is.\n";
}

std::string changedBody() {
  return "The password of your Kestrova account was changed, and every device\n"
         "signed in to it was signed out.\n"
         "\n"
         "If you did not change it, ask for a new password reset at once and\n"
         "tell the service's moderators.\n";
}

}  // namespace

Task<Status> PasswordResetService::Request(Context& ctx, const std::string& email) {
  // The token and the mail are made whether or not the account exists: the
  // work, like the statement, must not depend on it.
  auto token = NewAccountToken();
  if (!token) {
    co_return std::unexpected(std::move(token.error()));
  }
  database::RequestPasswordResetParams params{
      .Email = email,
      .Token = *token,
      .TTLSeconds = Seconds(options_.resetTTL),
      .CooldownSeconds = Seconds(options_.cooldown),
      .Subject = kResetSubject,
      .Body = resetBody(options_, *token),
  };
  auto queued = co_await tokenRepo_.RequestPasswordReset(ctx, std::move(params));
  if (!queued) {
    co_return std::unexpected(std::move(queued.error()));
  }
  if (*queued > 0 && waker_ != nullptr) {
    waker_->Wake();
  }
  co_return Status{};
}

Task<Result<bool>> PasswordResetService::Reset(Context& ctx, const std::string& token,
                                               const std::string& password) {
  if (!password::IsValid(password)) {
    co_return std::unexpected(Error("password must be at least 8 characters", &ErrPasswordRefused));
  }
  if (!IsWellFormedAccountToken(token)) {
    co_return false;
  }
  // bcrypt costs tens of milliseconds: keep it off the I/O threads.
  auto hash = co_await cpu::Run(cpu::Work::kPasswordHash, [&] { return password::Hash(password); });
  if (!hash) {
    co_return std::unexpected(Error::WithKind(
        ErrPasswordRefused, Error::Wrap("failed to hash password", std::move(hash.error()))));
  }
  database::ResetPasswordParams params{
      .Token = token,
      .PasswordHash = std::move(*hash),
      .NoticeSubject = kChangedSubject,
      .NoticeBody = changedBody(),
      .WriteNotice = options_.mailOn,
  };
  auto reset = co_await tokenRepo_.ResetPassword(ctx, std::move(params));
  if (!reset) {
    if (reset.error().Is(pg::ErrNoRows)) {
      co_return false;
    }
    co_return std::unexpected(std::move(reset.error()));
  }
  if (options_.mailOn && waker_ != nullptr) {
    waker_->Wake();
  }
  co_return true;
}

Task<Result<std::string>> PasswordResetService::IssueLink(Context& ctx, const std::string& email) {
  auto user = co_await userRepo_.GetByEmail(ctx, email);
  if (!user) {
    if (user.error().Is(pg::ErrNoRows)) {
      co_return std::unexpected(Error("no account has the e-mail " + email, &ErrNoAccount));
    }
    co_return std::unexpected(std::move(user.error()));
  }
  if (user->IsBlocked.Valid && user->IsBlocked.Bool) {
    co_return Fail("user account is blocked");
  }
  auto token = NewAccountToken();
  if (!token) {
    co_return std::unexpected(std::move(token.error()));
  }
  // Named, not a temporary in the co_await: the frame owns it.
  database::IssuePasswordResetTokenParams params{
      .Email = email, .Token = *token, .TTLSeconds = Seconds(options_.resetTTL)};
  auto issued = co_await tokenRepo_.IssuePasswordResetToken(ctx, std::move(params));
  if (!issued) {
    if (issued.error().Is(pg::ErrNoRows)) {
      co_return std::unexpected(Error("no account has the e-mail " + email, &ErrNoAccount));
    }
    co_return std::unexpected(std::move(issued.error()));
  }
  co_return resetLink(options_, *token);
}

}  // namespace kestrova::service
