#include "internal/repository/auth_repository.hpp"

#include <utility>

namespace kestrova::repository {

AuthRepository NewAuthRepository(database::Queries& queries) {
  return AuthRepository(queries);
}

Task<Result<database::RefreshToken>> AuthRepository::CreateRefreshToken(
    Context& ctx, database::CreateRefreshTokenParams arg) {
  return queries_.CreateRefreshToken(ctx, std::move(arg));
}
Task<Result<database::RefreshToken>> AuthRepository::GetRefreshToken(Context& ctx,
                                                                     std::string token) {
  return queries_.GetRefreshToken(ctx, std::move(token));
}
Task<Status> AuthRepository::RevokeRefreshToken(Context& ctx, std::int64_t id) {
  return queries_.RevokeRefreshToken(ctx, id);
}
Task<Status> AuthRepository::RevokeAllUserTokens(Context& ctx, std::int64_t userID) {
  return queries_.RevokeAllUserTokens(ctx, userID);
}

// Token rotation in AuthService goes through this one call. With GetRefreshToken followed by
// RevokeRefreshToken, two requests could both pass the lookup before either revoked.
Task<Result<database::RefreshToken>> AuthRepository::RedeemRefreshToken(Context& ctx,
                                                                        std::string token) {
  return queries_.RedeemRefreshToken(ctx, std::move(token));
}

Task<Result<database::RevokeReplayedRefreshTokenRow>> AuthRepository::RevokeReplayedRefreshToken(
    Context& ctx, std::string token) {
  return queries_.RevokeReplayedRefreshToken(ctx, std::move(token));
}

Task<Result<std::int64_t>> AuthRepository::TakeLoginAttempt(Context& ctx, std::string email,
                                                            std::string network,
                                                            std::int32_t threshold,
                                                            std::int32_t wideThreshold) {
  return queries_.TakeLoginAttempt(ctx, std::move(email), std::move(network), threshold,
                                   wideThreshold);
}

Task<Status> AuthRepository::RecordLoginSuccess(Context& ctx, std::string email,
                                                std::string network) {
  return queries_.RecordLoginSuccess(ctx, std::move(email), std::move(network));
}

Task<Status> AuthRepository::ClearLoginFailures(Context& ctx, std::string email) {
  return queries_.ClearLoginFailures(ctx, std::move(email));
}

}  // namespace kestrova::repository
