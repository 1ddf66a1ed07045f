// Stored refresh tokens and the count of failed log-ins per e-mail: thin
// over Queries, errors unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "internal/database/db.hpp"

namespace kestrova::repository {

class AuthRepository {
 public:
  explicit AuthRepository(database::Queries& queries) : queries_(queries) {}

  Task<Result<database::RefreshToken>> CreateRefreshToken(Context& ctx,
                                                          database::CreateRefreshTokenParams arg);
  // Only an unrevoked, unexpired token is found.
  Task<Result<database::RefreshToken>> GetRefreshToken(Context& ctx, std::string token);
  Task<Status> RevokeRefreshToken(Context& ctx, std::int64_t id);
  Task<Status> RevokeAllUserTokens(Context& ctx, std::int64_t userID);
  // Revokes and returns an unrevoked, unexpired token atomically: of several
  // concurrent redemptions of one token exactly one gets the row.
  Task<Result<database::RefreshToken>> RedeemRefreshToken(Context& ctx, std::string token);

  // The whole seconds log-ins for the e-mail are still delayed, 0 when none.
  Task<Result<std::int64_t>> GetLoginDelay(Context& ctx, std::string email);
  // Counts a failed log-in; the threshold-th failure within 15 minutes and
  // every later one delay the e-mail, 1 s doubling up to 15 minutes.
  Task<Status> RecordLoginFailure(Context& ctx, std::string email, std::int32_t threshold);
  Task<Status> ClearLoginFailures(Context& ctx, std::string email);

 private:
  database::Queries& queries_;
};

AuthRepository NewAuthRepository(database::Queries& queries);

}  // namespace kestrova::repository
