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

Task<Result<database::RefreshToken>> AuthRepository::RedeemRefreshToken(Context& ctx,
                                                                        std::string token) {
  return queries_.RedeemRefreshToken(ctx, std::move(token));
}

Task<Result<std::int64_t>> AuthRepository::GetLoginDelay(Context& ctx, std::string email) {
  return queries_.GetLoginDelay(ctx, std::move(email));
}

Task<Status> AuthRepository::RecordLoginFailure(Context& ctx, std::string email,
                                                std::int32_t threshold) {
  return queries_.RecordLoginFailure(ctx, std::move(email), threshold);
}

Task<Status> AuthRepository::ClearLoginFailures(Context& ctx, std::string email) {
  return queries_.ClearLoginFailures(ctx, std::move(email));
}

}  // namespace kestrova::repository
