#include "internal/repository/auth_repository.hpp"

namespace kestrova::repository {

AuthRepository NewAuthRepository(database::Queries& queries) {
  return AuthRepository(queries);
}

Task<Result<database::RefreshToken>> AuthRepository::CreateRefreshToken(
    Context& ctx, const database::CreateRefreshTokenParams& arg) {
  return queries_.CreateRefreshToken(ctx, arg);
}
Task<Result<database::RefreshToken>> AuthRepository::GetRefreshToken(Context& ctx,
                                                                     const std::string& token) {
  return queries_.GetRefreshToken(ctx, token);
}
Task<Status> AuthRepository::RevokeRefreshToken(Context& ctx, std::int64_t id) {
  return queries_.RevokeRefreshToken(ctx, id);
}
Task<Status> AuthRepository::RevokeAllUserTokens(Context& ctx, std::int64_t userID) {
  return queries_.RevokeAllUserTokens(ctx, userID);
}

Task<Result<database::RefreshToken>> AuthRepository::RedeemRefreshToken(Context& ctx,
                                                                        const std::string& token) {
  return queries_.RedeemRefreshToken(ctx, token);
}

}  // namespace kestrova::repository
