#include "internal/repository/account_token_repository.hpp"

#include <utility>

namespace kestrova::repository {

Task<Result<database::IssueVerificationMailRow>> AccountTokenRepository::IssueVerificationMail(
    Context& ctx, database::IssueVerificationMailParams arg) {
  return queries_.IssueVerificationMail(ctx, std::move(arg));
}
Task<Result<std::int64_t>> AccountTokenRepository::UseVerificationToken(Context& ctx,
                                                                        std::string token) {
  return queries_.UseVerificationToken(ctx, std::move(token));
}
Task<Result<std::int64_t>> AccountTokenRepository::RequestPasswordReset(
    Context& ctx, database::RequestPasswordResetParams arg) {
  return queries_.RequestPasswordReset(ctx, std::move(arg));
}
Task<Result<std::int64_t>> AccountTokenRepository::IssuePasswordResetToken(
    Context& ctx, database::IssuePasswordResetTokenParams arg) {
  return queries_.IssuePasswordResetToken(ctx, std::move(arg));
}
Task<Result<std::int64_t>> AccountTokenRepository::ResetPassword(
    Context& ctx, database::ResetPasswordParams arg) {
  return queries_.ResetPassword(ctx, std::move(arg));
}

}  // namespace kestrova::repository
