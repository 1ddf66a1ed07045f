// An account's erasure and its export, as the services see them: thin over
// Queries, errors unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/database/db.hpp"

namespace kestrova::repository {

class AccountRepository {
 public:
  explicit AccountRepository(database::Queries& queries) : queries_(queries) {}

  // False when no live account has the id.
  Task<Result<bool>> Erase(Context& ctx, std::int64_t userID);

  Task<Result<database::ExportUserRow>> ExportUser(Context& ctx, std::int64_t userID);
  Task<Result<std::vector<database::ExportRequestRow>>> ExportRequests(Context& ctx,
                                                                       std::int64_t userID,
                                                                       std::int64_t afterID,
                                                                       std::int32_t limit);
  Task<Result<std::vector<database::ExportRequestResponseRow>>> ExportRequestResponses(
      Context& ctx, std::int64_t userID, std::int64_t firstID, std::int64_t lastID);
  Task<Result<std::vector<database::VolunteerResponse>>> ExportResponses(Context& ctx,
                                                                         std::int64_t userID,
                                                                         std::int64_t afterID,
                                                                         std::int32_t limit);
  Task<Result<std::vector<database::ExportRatingRow>>> ExportRatingsGiven(Context& ctx,
                                                                          std::int64_t userID,
                                                                          std::int64_t afterID,
                                                                          std::int32_t limit);
  Task<Result<std::vector<database::ExportRatingRow>>> ExportRatingsReceived(Context& ctx,
                                                                             std::int64_t userID,
                                                                             std::int64_t afterID,
                                                                             std::int32_t limit);
  Task<Result<std::vector<database::ExportSessionRow>>> ExportSessions(Context& ctx,
                                                                       std::int64_t userID,
                                                                       std::int64_t afterID,
                                                                       std::int32_t limit);
  Task<Result<std::vector<database::Role>>> ExportRoles(Context& ctx, std::int64_t userID);

 private:
  database::Queries& queries_;
};

AccountRepository NewAccountRepository(database::Queries& queries);

}  // namespace kestrova::repository
