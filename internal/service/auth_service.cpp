#include "internal/service/auth_service.hpp"

#include <chrono>
#include <utility>

#include "internal/pkg/password/password.hpp"
#include "internal/platform/cpu/cpu_pool.hpp"
#include "internal/platform/metrics/password_metrics.hpp"
#include "internal/service/helpers.hpp"

namespace kestrova::service {

namespace {

bool isBlocked(const database::UserRow& user) {
  return user.IsBlocked.Valid && user.IsBlocked.Bool;
}

}  // namespace

AuthService NewAuthService(repository::UserRepository& userRepo,
                           repository::AuthRepository& authRepo,
                           repository::RBACRepository& rbacRepo, const jwt::Manager& jwtMgr,
                           std::int32_t loginFailuresBeforeDelay,
                           EmailVerificationService* verification) {
  return AuthService(userRepo, authRepo, rbacRepo, jwtMgr, loginFailuresBeforeDelay, verification);
}

Task<Result<AuthResponse>> AuthService::Register(Context& ctx, const RegisterRequest& req) {
  if (req.Email.empty()) {
    co_return Fail("email is required");
  }
  if (!password::IsValid(req.Password)) {
    co_return Fail("password must be at least 8 characters");
  }
  if (req.FirstName.empty() || req.LastName.empty()) {
    co_return Fail("first name and last name are required");
  }

  auto exists = co_await userRepo_.EmailExists(ctx, req.Email);
  if (!exists) {
    co_return Wrap("failed to check email", std::move(exists.error()));
  }
  if (*exists) {
    co_return Fail("email already registered");
  }

  // bcrypt costs tens of milliseconds: keep it off the I/O threads.
  auto hash = co_await cpu::Run(metrics::PasswordWork(
      metrics::PasswordOp::kHash, [&] { return password::Hash(req.Password); }));
  if (!hash) {
    co_return Wrap("failed to hash password", std::move(hash.error()));
  }

  database::CreateUserParams params{
      .Email = req.Email,
      .Phone = stringToPgText(req.Phone),
      .PasswordHash = std::move(*hash),
      .FirstName = req.FirstName,
      .LastName = req.LastName,
      .StMakepoint = req.Longitude,
      .StMakepoint_2 = req.Latitude,
      .Address = stringToPgText(req.Address),
      .City = stringToPgText(req.City),
  };
  auto user = co_await userRepo_.Create(ctx, std::move(params));
  if (!user) {
    co_return Wrap("failed to create user", std::move(user.error()));
  }

  // Every new account is a requester when that role exists; the account
  // stands without it.
  if (auto role = co_await rbacRepo_.GetRoleByName(ctx, "requester")) {
    database::AssignRoleToUserParams assign{
        .UserID = user->ID,
        .RoleID = role->ID,
        .AssignedBy = int64ToPgInt8(user->ID),
    };
    (void)co_await rbacRepo_.AssignRoleToUser(ctx, std::move(assign));
  }
  // The account stands without its verification mail: its owner can ask
  // for another one.
  if (verification_ != nullptr) {
    (void)co_await verification_->SendForNewAccount(ctx, user->ID);
  }

  co_return co_await generateTokens(ctx, user->ID, user->Email, "", "");
}

Task<std::int64_t> AuthService::LoginDelay(Context& ctx, const std::string& email) {
  if (loginFailuresBeforeDelay_ <= 0) {
    co_return 0;
  }
  co_return (co_await authRepo_.GetLoginDelay(ctx, email)).value_or(0);
}

Task<Result<AuthResponse>> AuthService::Login(Context& ctx, const LoginRequest& req) {
  const bool counted = loginFailuresBeforeDelay_ > 0;
  // An unknown e-mail counts like a wrong password: a delay that came only
  // for registered e-mails would tell which ones are.
  auto user = co_await userRepo_.GetByEmail(ctx, req.Email);
  bool matches = false;
  if (user) {
    matches = co_await cpu::Run(metrics::PasswordWork(metrics::PasswordOp::kVerify, [&] {
      return password::Verify(user->PasswordHash, req.Password);
    }));
  }
  if (!matches) {
    if (counted) {
      (void)co_await authRepo_.RecordLoginFailure(ctx, req.Email, loginFailuresBeforeDelay_);
    }
    co_return Fail("invalid email or password");
  }
  if (isBlocked(*user)) {
    co_return Fail("user account is blocked");
  }
  if (counted) {
    (void)co_await authRepo_.ClearLoginFailures(ctx, req.Email);
  }
  (void)co_await userRepo_.UpdateLastLogin(ctx, user->ID);
  co_return co_await generateTokens(ctx, user->ID, user->Email, "", "");
}

Task<Result<AuthResponse>> AuthService::RefreshTokens(Context& ctx,
                                                      const std::string& refreshToken) {
  auto claims = jwtMgr_.ValidateToken(refreshToken);
  if (!claims) {
    co_return Fail("invalid refresh token");
  }
  // Looking the token up and revoking it is one statement, so a token is
  // redeemed at most once however many requests present it at the same time.
  auto stored = co_await authRepo_.RedeemRefreshToken(ctx, refreshToken);
  if (!stored) {
    co_return Fail("refresh token not found or expired");
  }
  auto user = co_await userRepo_.GetByID(ctx, claims->UserID);
  if (!user) {
    co_return Fail("user not found");
  }
  if (isBlocked(*user)) {
    co_return Fail("user account is blocked");
  }
  co_return co_await generateTokens(ctx, user->ID, user->Email, "", "");
}

Task<Status> AuthService::Logout(Context& ctx, std::int64_t userID) {
  co_return co_await authRepo_.RevokeAllUserTokens(ctx, userID);
}

Task<Result<AuthResponse>> AuthService::generateTokens(Context& ctx, std::int64_t userID,
                                                       std::string email, std::string userAgent,
                                                       std::string /*ipAddress*/) {
  auto accessToken = jwtMgr_.GenerateAccessToken(userID, email);
  if (!accessToken) {
    co_return Wrap("failed to generate access token", std::move(accessToken.error()));
  }
  auto refreshToken = jwtMgr_.GenerateRefreshToken(userID, email);
  if (!refreshToken) {
    co_return Wrap("failed to generate refresh token", std::move(refreshToken.error()));
  }

  const auto expiresAt = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             jwtMgr_.GetRefreshTokenDuration());
  database::CreateRefreshTokenParams params{
      .UserID = userID,
      .Token = *refreshToken,
      .ExpiresAt = database::Timestamp(expiresAt),
      .UserAgent = stringToPgText(userAgent),
      .IpAddress = {},  // client addresses are not kept
  };
  auto saved = co_await authRepo_.CreateRefreshToken(ctx, std::move(params));
  if (!saved) {
    co_return Wrap("failed to save refresh token", std::move(saved.error()));
  }

  auto user = co_await userRepo_.GetByID(ctx, userID);
  if (!user) {
    co_return Wrap("failed to get user", std::move(user.error()));
  }
  co_return AuthResponse{
      .AccessToken = std::move(*accessToken),
      .RefreshToken = std::move(*refreshToken),
      .ExpiresIn =
          std::chrono::duration_cast<std::chrono::seconds>(jwtMgr_.GetAccessTokenDuration())
              .count(),
      .User =
          UserInfo{
              .ID = userID,
              .Email = std::move(email),
              .FirstName = user->FirstName,
              .LastName = user->LastName,
              .Verified = user->EmailVerified.Valid && user->EmailVerified.Bool,
          },
  };
}

}  // namespace kestrova::service
