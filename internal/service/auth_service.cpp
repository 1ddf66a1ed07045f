#include "internal/service/auth_service.hpp"

#include <chrono>
#include <utility>

#include "internal/pkg/jwt/token_digest.hpp"
#include "internal/pkg/password/password.hpp"
#include "internal/platform/cpu/cpu_pool.hpp"
#include "internal/platform/log/logger.hpp"
#include "internal/service/helpers.hpp"

namespace kestrova::service {

namespace {

// Accepts the rows of both the e-mail and the id lookup. A null flag counts as not blocked.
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
  auto hash =
      co_await cpu::Run(cpu::Work::kPasswordHash, [&] { return password::Hash(req.Password); });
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

Task<std::int64_t> AuthService::TakeLoginAttempt(Context& ctx, const std::string& email,
                                                 const std::string& network) {
  if (loginFailuresBeforeDelay_ <= 0) {
    co_return 0;
  }
  const std::int32_t wide = loginFailuresBeforeDelay_ > INT32_MAX / kWideAttemptsFactor
                                ? INT32_MAX
                                : loginFailuresBeforeDelay_ * kWideAttemptsFactor;
  co_return (
      co_await authRepo_.TakeLoginAttempt(ctx, email, network, loginFailuresBeforeDelay_, wide))
      .value_or(0);
}

Task<Result<AuthResponse>> AuthService::Login(Context& ctx, const LoginRequest& req,
                                              const std::string& network) {
  auto user = co_await userRepo_.GetByEmail(ctx, req.Email);
  // Without an account the dummy hash is checked, on the same pool, so the
  // time of the answer does not tell which e-mails have one.
  const bool matches =
      co_await cpu::Run(cpu::Work::kPasswordVerify,
                        [&] {
                          return password::Verify(
                              user ? std::string_view(user->PasswordHash) : password::DummyHash,
                              req.Password);
                        }) &&
      user.has_value();
  if (!matches) {
    co_return Fail("invalid email or password");
  }
  if (isBlocked(*user)) {
    co_return Fail("user account is blocked");
  }
  if (loginFailuresBeforeDelay_ > 0) {
    (void)co_await authRepo_.RecordLoginSuccess(ctx, req.Email, network);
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
  // The store knows the token by its digest only.
  const std::string digest = jwt::TokenDigest(refreshToken);
  auto stored = co_await authRepo_.RedeemRefreshToken(ctx, digest);
  if (!stored) {
    // A token that was redeemed and replaced has been copied, or its
    // successor has: the successors are revoked, and whoever holds the
    // session logs in again.
    if (auto replayed = co_await authRepo_.RevokeReplayedRefreshToken(ctx, digest)) {
      log::Print("auth: spent refresh token presented again for user " +
                 std::to_string(replayed->UserID) + "; revoked its " +
                 std::to_string(replayed->Revoked) + " unrevoked successor(s)");
    }
    co_return Fail("refresh token not found or expired");
  }
  auto user = co_await userRepo_.GetByID(ctx, claims->UserID);
  if (!user) {
    co_return Fail("user not found");
  }
  if (isBlocked(*user)) {
    co_return Fail("user account is blocked");
  }
  co_return co_await generateTokens(ctx, user->ID, user->Email, "", "", stored->ID);
}

// Takes a user and not a token, so it ends all of the user's sessions together, not a single one.
Task<Status> AuthService::Logout(Context& ctx, std::int64_t userID) {
  co_return co_await authRepo_.RevokeAllUserTokens(ctx, userID);
}

Task<Result<AuthResponse>> AuthService::generateTokens(Context& ctx, std::int64_t userID,
                                                       std::string email, std::string userAgent,
                                                       std::string /*ipAddress*/,
                                                       std::int64_t rotatedFrom) {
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
      .Token = jwt::TokenDigest(*refreshToken),
      .ExpiresAt = database::Timestamp(expiresAt),
      .UserAgent = stringToPgText(userAgent),
      .IpAddress = {},  // client addresses are not kept
      .RotatedFrom = database::int64ToPgInt8(rotatedFrom),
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
