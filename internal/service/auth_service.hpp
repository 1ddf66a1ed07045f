// The account life cycle as far as identity goes: registration, log-in,
// refresh-token rotation and log-out. Every refresh token issued is stored;
// the stored row decides whether it may still be redeemed.
#pragma once

#include <cstdint>
#include <string>

#include "internal/pkg/jwt/manager.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/record.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/auth_repository.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/service/email_verification_service.hpp"

namespace kestrova::service {

struct RegisterRequest {
  std::string Email;
  std::string Password;
  std::string FirstName;
  std::string LastName;
  std::string Phone;
  double Latitude = 0;
  double Longitude = 0;
  std::string Address;
  std::string City;
  std::string Bio;  // accepted and not stored

  static constexpr auto Fields() {
    using R = RegisterRequest;
    return std::tuple{KESTROVA_FIELD(R, Email, "email"),
                      KESTROVA_FIELD(R, Password, "password"),
                      KESTROVA_FIELD(R, FirstName, "first_name"),
                      KESTROVA_FIELD(R, LastName, "last_name"),
                      KESTROVA_FIELD(R, Phone, "phone"),
                      KESTROVA_FIELD(R, Latitude, "latitude"),
                      KESTROVA_FIELD(R, Longitude, "longitude"),
                      KESTROVA_FIELD(R, Address, "address"),
                      KESTROVA_FIELD(R, City, "city"),
                      KESTROVA_FIELD(R, Bio, "bio")};
  }
};

struct LoginRequest {
  std::string Email;
  std::string Password;

  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(LoginRequest, Email, "email"),
                      KESTROVA_FIELD(LoginRequest, Password, "password")};
  }
};

struct UserInfo {
  std::int64_t ID = 0;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  bool Verified = false;

  static constexpr auto Fields() {
    using R = UserInfo;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"), KESTROVA_FIELD(R, Email, "email"),
                      KESTROVA_FIELD(R, FirstName, "first_name"),
                      KESTROVA_FIELD(R, LastName, "last_name"),
                      KESTROVA_FIELD(R, Verified, "email_verified")};
  }
};

// The answer of registration, log-in and refresh.
struct AuthResponse {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresIn = 0;  // the access-token lifetime in whole seconds
  UserInfo User;

  static constexpr auto Fields() {
    using R = AuthResponse;
    return std::tuple{KESTROVA_FIELD(R, AccessToken, "access_token"),
                      KESTROVA_FIELD(R, RefreshToken, "refresh_token"),
                      KESTROVA_FIELD(R, ExpiresIn, "expires_in"), KESTROVA_FIELD(R, User, "user")};
  }
};

class AuthService {
 public:
  // How many times the per-pair threshold of attempts an e-mail may have
  // over all the networks it has not lately logged in from.
  static constexpr std::int32_t kWideAttemptsFactor = 4;

  // loginFailuresBeforeDelay > 0 counts log-in attempts in the store, per
  // e-mail and client network, and delays the pair after that many (and the
  // e-mail over unfamiliar networks after kWideAttemptsFactor times as
  // many); 0 counts nothing.
  // verification, when not null, writes each new account's verification mail.
  AuthService(repository::UserRepository& userRepo, repository::AuthRepository& authRepo,
              repository::RBACRepository& rbacRepo, const jwt::Manager& jwtMgr,
              std::int32_t loginFailuresBeforeDelay = 0,
              EmailVerificationService* verification = nullptr)
      : userRepo_(userRepo),
        authRepo_(authRepo),
        rbacRepo_(rbacRepo),
        jwtMgr_(jwtMgr),
        loginFailuresBeforeDelay_(loginFailuresBeforeDelay),
        verification_(verification) {}

  // Creates the user (with the role "requester" when it exists) and issues a pair.
  Task<Result<AuthResponse>> Register(Context& ctx, const RegisterRequest& req);
  // Fails with "invalid email or password" or "user account is blocked".
  // An e-mail without an account is checked against a dummy hash, so that
  // the answer takes as long. With attempts counted, a successful log-in
  // clears the count of the e-mail and network (CIDR text) and makes the
  // network the e-mail's own.
  Task<Result<AuthResponse>> Login(Context& ctx, const LoginRequest& req,
                                   const std::string& network);
  // Takes a log-in attempt for the e-mail as received (whether it has an
  // account or not) from the client network before its password is
  // checked: 0 once it is counted, else the whole seconds to wait. Also 0
  // when attempts are not counted or the store cannot tell (the log-in
  // itself then fails or is checked as usual).
  Task<std::int64_t> TakeLoginAttempt(Context& ctx, const std::string& email,
                                      const std::string& network);
  // Redeems a stored refresh token once for a new pair.
  Task<Result<AuthResponse>> RefreshTokens(Context& ctx, const std::string& refreshToken);
  // Revokes every refresh token of the user; access tokens run out by themselves.
  Task<Status> Logout(Context& ctx, std::int64_t userID);

 private:
  // rotatedFrom: the redeemed token the new refresh token replaces, 0 for none.
  Task<Result<AuthResponse>> generateTokens(Context& ctx, std::int64_t userID, std::string email,
                                            std::string userAgent, std::string ipAddress,
                                            std::int64_t rotatedFrom = 0);

  repository::UserRepository& userRepo_;
  repository::AuthRepository& authRepo_;
  repository::RBACRepository& rbacRepo_;
  const jwt::Manager& jwtMgr_;
  const std::int32_t loginFailuresBeforeDelay_;
  EmailVerificationService* const verification_;
};

AuthService NewAuthService(repository::UserRepository& userRepo,
                           repository::AuthRepository& authRepo,
                           repository::RBACRepository& rbacRepo, const jwt::Manager& jwtMgr,
                           std::int32_t loginFailuresBeforeDelay = 0,
                           EmailVerificationService* verification = nullptr);

}  // namespace kestrova::service
