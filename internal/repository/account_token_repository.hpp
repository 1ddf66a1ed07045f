// The single-use tokens of the account mails and the mail written with them:
// thin over Queries, errors unchanged. Each operation is one statement, so
// a token and its mail are written, or used and acted on, all or not at all.
#pragma once

#include <cstdint>
#include <string>

#include "internal/database/db.hpp"

namespace kestrova::repository {

class AccountTokenRepository {
 public:
  explicit AccountTokenRepository(database::Queries& queries) : queries_(queries) {}

  Task<Result<database::IssueVerificationMailRow>> IssueVerificationMail(
      Context& ctx, database::IssueVerificationMailParams arg);
  Task<Result<std::int64_t>> UseVerificationToken(Context& ctx, std::string token);
  Task<Result<std::int64_t>> RequestPasswordReset(Context& ctx,
                                                  database::RequestPasswordResetParams arg);
  Task<Result<std::int64_t>> IssuePasswordResetToken(Context& ctx,
                                                     database::IssuePasswordResetTokenParams arg);
  Task<Result<std::int64_t>> ResetPassword(Context& ctx, database::ResetPasswordParams arg);

 private:
  database::Queries& queries_;
};

}  // namespace kestrova::repository
