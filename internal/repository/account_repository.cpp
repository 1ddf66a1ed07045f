#include "internal/repository/account_repository.hpp"

namespace kestrova::repository {

AccountRepository NewAccountRepository(database::Queries& queries) {
  return AccountRepository(queries);
}

Task<Result<std::unique_ptr<AccountRepository::Snapshot>>> AccountRepository::ReadSnapshot(
    Context& ctx) {
  auto snapshot = co_await queries_.ReadSnapshot(ctx);
  if (!snapshot) {
    co_return std::unexpected(std::move(snapshot.error()));
  }
  co_return std::make_unique<Snapshot>(std::move(*snapshot));
}

Task<Result<bool>> AccountRepository::Erase(Context& ctx, std::int64_t userID) {
  return queries_.EraseAccount(ctx, userID);
}
Task<Result<database::ExportUserRow>> AccountRepository::ExportUser(Context& ctx,
                                                                    std::int64_t userID) {
  return queries_.ExportUser(ctx, userID);
}
Task<Result<std::vector<database::ExportRequestRow>>> AccountRepository::ExportRequests(
    Context& ctx, std::int64_t userID, std::int64_t afterID, std::int32_t limit) {
  return queries_.ExportRequests(ctx, userID, afterID, limit);
}
Task<Result<std::vector<database::ExportRequestResponseRow>>>
AccountRepository::ExportRequestResponses(Context& ctx, std::int64_t userID, std::int64_t firstID,
                                          std::int64_t lastID) {
  return queries_.ExportRequestResponses(ctx, userID, firstID, lastID);
}
Task<Result<std::vector<database::VolunteerResponse>>> AccountRepository::ExportResponses(
    Context& ctx, std::int64_t userID, std::int64_t afterID, std::int32_t limit) {
  return queries_.ExportResponses(ctx, userID, afterID, limit);
}
Task<Result<std::vector<database::ExportRatingRow>>> AccountRepository::ExportRatingsGiven(
    Context& ctx, std::int64_t userID, std::int64_t afterID, std::int32_t limit) {
  return queries_.ExportRatingsGiven(ctx, userID, afterID, limit);
}
Task<Result<std::vector<database::ExportRatingRow>>> AccountRepository::ExportRatingsReceived(
    Context& ctx, std::int64_t userID, std::int64_t afterID, std::int32_t limit) {
  return queries_.ExportRatingsReceived(ctx, userID, afterID, limit);
}
Task<Result<std::vector<database::ExportSessionRow>>> AccountRepository::ExportSessions(
    Context& ctx, std::int64_t userID, std::int64_t afterID, std::int32_t limit) {
  return queries_.ExportSessions(ctx, userID, afterID, limit);
}
Task<Result<std::vector<database::Role>>> AccountRepository::ExportRoles(Context& ctx,
                                                                         std::int64_t userID) {
  return queries_.GetUserRoles(ctx, userID);
}

}  // namespace kestrova::repository
