// An account's erasure and its export, as the services see them: thin over
// Queries, errors unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "internal/database/db.hpp"

namespace kestrova::repository {

class AccountRepository {
 public:
  class Snapshot;

  explicit AccountRepository(database::Queries& queries) : queries_(queries) {}

  // The same reads on one read-only snapshot of the database, so that they
  // agree with each other whatever commits while they run.
  Task<Result<std::unique_ptr<Snapshot>>> ReadSnapshot(Context& ctx);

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

// The reads of an AccountRepository on one snapshot, until End (see
// pg::Snapshot).
class AccountRepository::Snapshot {
 public:
  explicit Snapshot(std::unique_ptr<pg::Snapshot> snapshot)
      : snapshot_(std::move(snapshot)), queries_(*snapshot_), reads_(queries_) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  AccountRepository& Reads() { return reads_; }
  Task<void> End(Context& ctx) { return snapshot_->End(ctx); }

 private:
  std::unique_ptr<pg::Snapshot> snapshot_;
  database::Queries queries_;
  AccountRepository reads_;
};

AccountRepository NewAccountRepository(database::Queries& queries);

}  // namespace kestrova::repository
