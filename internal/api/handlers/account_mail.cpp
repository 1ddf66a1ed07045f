#include "internal/api/handlers/account_mail.hpp"

#include <string>
#include <tuple>
#include <utility>

#include "internal/api/handlers/helpers.hpp"
#include "internal/api/middleware/throttle.hpp"
#include "internal/platform/record.hpp"

namespace kestrova::handlers {

namespace {

struct verifyEmailRequest {
  std::string Token;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(verifyEmailRequest, Token, "token")};
  }
};

struct forgotPasswordRequest {
  std::string Email;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(forgotPasswordRequest, Email, "email")};
  }
};

struct resetPasswordRequest {
  std::string Token;
  std::string Password;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(resetPasswordRequest, Token, "token"),
                      KESTROVA_FIELD(resetPasswordRequest, Password, "password")};
  }
};

constexpr const char* kMailOff = "mail is not configured";
constexpr const char* kInvalidToken = "invalid or expired token";

void respondMessage(http::ResponseWriter& w, int statusCode, std::string message) {
  respondJSON(w, statusCode, json::Object{{"message", std::move(message)}});
}

}  // namespace

Task<void> AccountMailHandler::VerifyEmail(http::ResponseWriter& w, http::Request& r) {
  verifyEmailRequest req;
  if (!co_await decodeBody(w, r, req)) {
    co_return;
  }
  if (req.Token.empty()) {
    respondError(w, 400, "token is required");
    co_return;
  }
  auto verified = co_await verification_.Verify(r.Ctx(), req.Token);
  if (!verified) {
    respondError(w, 500, "failed to verify email");
    co_return;
  }
  if (!*verified) {
    respondError(w, 400, kInvalidToken);
    co_return;
  }
  respondMessage(w, 200, "email verified");
}

Task<void> AccountMailHandler::ResendVerification(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  if (!verification_.MailOn()) {
    respondError(w, 503, kMailOff);
    co_return;
  }
  auto sent = co_await verification_.Resend(r.Ctx(), *userID);
  if (!sent) {
    respondError(w, 500, "failed to send verification email");
    co_return;
  }
  using service::ResendOutcome;
  switch (sent->outcome) {
    case ResendOutcome::Sent:
      respondMessage(w, 202, "verification email sent");
      break;
    case ResendOutcome::AlreadyVerified:
      respondError(w, 409, "email already verified");
      break;
    case ResendOutcome::CoolingDown:
      middleware::TooManyRequests(w, sent->retryAfterSeconds);
      break;
    case ResendOutcome::Blocked:
      respondError(w, 403, "user account is blocked");
      break;
    case ResendOutcome::NoAccount:
      respondError(w, 404, "user not found");
      break;
  }
}

Task<void> AccountMailHandler::ForgotPassword(http::ResponseWriter& w, http::Request& r) {
  if (!reset_.MailOn()) {
    respondError(w, 503, kMailOff);
    co_return;
  }
  forgotPasswordRequest req;
  if (!co_await decodeBody(w, r, req)) {
    co_return;
  }
  if (req.Email.empty()) {
    respondError(w, 400, "email is required");
    co_return;
  }
  if (!co_await reset_.Request(r.Ctx(), req.Email)) {
    respondError(w, 500, "failed to send reset email");
    co_return;
  }
  respondMessage(w, 202, "if an account exists for this address, a reset link has been sent");
}

Task<void> AccountMailHandler::ResetPassword(http::ResponseWriter& w, http::Request& r) {
  resetPasswordRequest req;
  if (!co_await decodeBody(w, r, req)) {
    co_return;
  }
  if (req.Token.empty()) {
    respondError(w, 400, "token is required");
    co_return;
  }
  auto reset = co_await reset_.Reset(r.Ctx(), req.Token, req.Password);
  if (!reset) {
    if (reset.error().Is(service::ErrPasswordRefused)) {
      respondError(w, 400, reset.error().message());
    } else {
      respondError(w, 500, "failed to reset password");
    }
    co_return;
  }
  if (!*reset) {
    respondError(w, 400, kInvalidToken);
    co_return;
  }
  respondMessage(w, 200, "password has been reset");
}

}  // namespace kestrova::handlers
