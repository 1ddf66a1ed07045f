// Stored refresh tokens and the log-in attempts per e-mail and network: thin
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
  // Revokes the successors of a redeemed token presented again; the no-rows
  // error when the token was never redeemed and replaced.
  Task<Result<database::RevokeReplayedRefreshTokenRow>> RevokeReplayedRefreshToken(
      Context& ctx, std::string token);

  // Takes a log-in attempt for the e-mail from the client network (CIDR
  // text) before its password is checked: the whole seconds it must wait
  // instead, or 0 once it is counted. From the threshold-th attempt for the
  // pair within 15 minutes (wideThreshold for the e-mail over networks it
  // has not logged in from within 90 days), each delays the next by 1 s,
  // doubling up to 15 minutes.
  Task<Result<std::int64_t>> TakeLoginAttempt(Context& ctx, std::string email, std::string network,
                                              std::int32_t threshold, std::int32_t wideThreshold);
  // Clears the pair's count and remembers the network as the e-mail's own.
  Task<Status> RecordLoginSuccess(Context& ctx, std::string email, std::string network);
  // Clears every count of the e-mail.
  Task<Status> ClearLoginFailures(Context& ctx, std::string email);

 private:
  database::Queries& queries_;
};

AuthRepository NewAuthRepository(database::Queries& queries);

}  // namespace kestrova::repository
