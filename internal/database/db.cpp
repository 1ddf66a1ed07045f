#include "internal/database/db.hpp"

#include <utility>

#include "internal/database/statements.hpp"

namespace kestrova::database {

namespace {

namespace st = statements;

// The first row, read into a fresh record (or a single value).
template <class T>
Result<T> ScanOne(pg::Row& row) {
  Result<T> out{std::in_place};
  Status read;
  if constexpr (Record<T>) {
    read = row.ScanRecord(*out);
  } else {
    read = row.Scan(*out);
  }
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

// Kind one. The row is read outside the coroutine, so that its frame holds
// the record once (as the outcome), not twice: a frame that stays small is
// recycled by Asio's per-thread cache instead of being allocated.
template <class T>
Task<Result<T>> QueryOne(pg::DBTX& db, Context& ctx, pg::Bound bound) {
  pg::Row row = co_await db.QueryRow(ctx, bound.stmt, std::move(bound.params));
  co_return ScanOne<T>(row);
}

// Closes a result set on every way out, so its connection is never held.
class RowsCloser {
 public:
  // Keeps only a reference, so the result set must be declared before the closer and outlive it.
  // Copying is disabled so that one closer stands for one Close() call.
  explicit RowsCloser(pg::Rows& rows) : rows_(rows) {}
  RowsCloser(const RowsCloser&) = delete;
  RowsCloser& operator=(const RowsCloser&) = delete;
  ~RowsCloser() { rows_.Close(); }

 private:
  pg::Rows& rows_;
};

// Kind many: every row, or no list at all when any step fails.
template <Record T>
Task<Result<std::vector<T>>> QueryMany(pg::DBTX& db, Context& ctx, pg::Bound bound) {
  Result<pg::Rows> rows = co_await db.Query(ctx, bound.stmt, std::move(bound.params));
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  // Created only once rows is known to hold a value. As locals are destroyed in reverse order,
  // Close() runs before rows itself goes away, also when a scan fails halfway through.
  RowsCloser closer(*rows);
  std::vector<T> items;
  items.reserve(static_cast<std::size_t>(rows->Count()));
  while (rows->Next()) {
    T item{};
    if (Status read = rows->ScanRecord(item); !read) {
      // Rows read so far are dropped: if the third of five fails, the caller gets the error and
      // not the first two.
      co_return std::unexpected(std::move(read.error()));
    }
    items.push_back(std::move(item));
  }
  co_return items;
}

// Kind exec: only the error counts; the affected-row count is dropped.
Task<Status> Execute(pg::DBTX& db, Context& ctx, pg::Bound bound) {
  // Without the count, an update that matched no row returns the same success as one that changed
  // a row.
  Result<pg::CommandTag> tag = co_await db.Exec(ctx, bound.stmt, std::move(bound.params));
  if (!tag) {
    co_return std::unexpected(std::move(tag.error()));
  }
  co_return Status{};
}

}  // namespace

Queries New(pg::DBTX& db) {
  return Queries(db);
}

Task<Result<CreateUserRow>> Queries::CreateUser(Context& ctx, CreateUserParams arg) {
  return QueryOne<CreateUserRow>(db_, ctx, pg::Bind<st::kCreateUser>(arg));
}
Task<Result<bool>> Queries::EmailExists(Context& ctx, std::string email) {
  return QueryOne<bool>(db_, ctx, pg::Bind<st::kEmailExists>(email));
}
Task<Result<GetUserByEmailRow>> Queries::GetUserByEmail(Context& ctx, std::string email) {
  return QueryOne<GetUserByEmailRow>(db_, ctx, pg::Bind<st::kGetUserByEmail>(email));
}
Task<Result<GetUserByIDRow>> Queries::GetUserByID(Context& ctx, std::int64_t id) {
  return QueryOne<GetUserByIDRow>(db_, ctx, pg::Bind<st::kGetUserByID>(id));
}
Task<Result<GetUserProfileRow>> Queries::GetUserProfile(Context& ctx, std::int64_t id) {
  return QueryOne<GetUserProfileRow>(db_, ctx, pg::Bind<st::kGetUserProfile>(id));
}
Task<Status> Queries::UpdateUserProfile(Context& ctx, UpdateUserProfileParams arg) {
  return Execute(db_, ctx, pg::Bind<st::kUpdateUserProfile>(arg));
}
Task<Status> Queries::UpdateUserLocation(Context& ctx, UpdateUserLocationParams arg) {
  return Execute(db_, ctx, pg::Bind<st::kUpdateUserLocation>(arg));
}
Task<Status> Queries::UpdateLastLogin(Context& ctx, std::int64_t id) {
  return Execute(db_, ctx, pg::Bind<st::kUpdateLastLogin>(id));
}
Task<Result<std::int64_t>> Queries::SetUserBlocked(Context& ctx, std::int64_t id, bool blocked) {
  return QueryOne<std::int64_t>(db_, ctx, pg::Bind<st::kSetUserBlocked>(id, blocked));
}

Task<Result<RefreshToken>> Queries::CreateRefreshToken(Context& ctx, CreateRefreshTokenParams arg) {
  return QueryOne<RefreshToken>(db_, ctx, pg::Bind<st::kCreateRefreshToken>(arg));
}
Task<Result<RefreshToken>> Queries::GetRefreshToken(Context& ctx, std::string token) {
  return QueryOne<RefreshToken>(db_, ctx, pg::Bind<st::kGetRefreshToken>(token));
}
Task<Status> Queries::RevokeRefreshToken(Context& ctx, std::int64_t id) {
  return Execute(db_, ctx, pg::Bind<st::kRevokeRefreshToken>(id));
}
Task<Status> Queries::RevokeAllUserTokens(Context& ctx, std::int64_t userID) {
  return Execute(db_, ctx, pg::Bind<st::kRevokeAllUserTokens>(userID));
}
// Checking and revoking in one statement leaves no gap between the two, as GetRefreshToken
// followed by RevokeRefreshToken would. An unknown, expired or already revoked token yields no
// row, so all three end in the same no-rows error.
Task<Result<RefreshToken>> Queries::RedeemRefreshToken(Context& ctx, std::string token) {
  return QueryOne<RefreshToken>(db_, ctx, pg::Bind<st::kRedeemRefreshToken>(token));
}

Task<Result<RevokeReplayedRefreshTokenRow>> Queries::RevokeReplayedRefreshToken(Context& ctx,
                                                                                std::string token) {
  return QueryOne<RevokeReplayedRefreshTokenRow>(db_, ctx,
                                                 pg::Bind<st::kRevokeReplayedRefreshToken>(token));
}

Task<Result<std::int64_t>> Queries::TakeLoginAttempt(Context& ctx, std::string email,
                                                     std::string network, std::int32_t threshold,
                                                     std::int32_t wideThreshold) {
  return QueryOne<std::int64_t>(
      db_, ctx, pg::Bind<st::kTakeLoginAttempt>(email, network, threshold, wideThreshold));
}
Task<Status> Queries::RecordLoginSuccess(Context& ctx, std::string email, std::string network) {
  return Execute(db_, ctx, pg::Bind<st::kRecordLoginSuccess>(email, network));
}
Task<Status> Queries::ClearLoginFailures(Context& ctx, std::string email) {
  return Execute(db_, ctx, pg::Bind<st::kClearLoginFailures>(email));
}

Task<Result<IssueVerificationMailRow>> Queries::IssueVerificationMail(
    Context& ctx, IssueVerificationMailParams arg) {
  return QueryOne<IssueVerificationMailRow>(db_, ctx, pg::Bind<st::kIssueVerificationMail>(arg));
}
Task<Result<std::int64_t>> Queries::UseVerificationToken(Context& ctx, std::string token) {
  return QueryOne<std::int64_t>(db_, ctx, pg::Bind<st::kUseVerificationToken>(token));
}
Task<Result<std::int64_t>> Queries::RequestPasswordReset(Context& ctx,
                                                         RequestPasswordResetParams arg) {
  return QueryOne<std::int64_t>(db_, ctx, pg::Bind<st::kRequestPasswordReset>(arg));
}
Task<Result<std::int64_t>> Queries::IssuePasswordResetToken(Context& ctx,
                                                            IssuePasswordResetTokenParams arg) {
  return QueryOne<std::int64_t>(db_, ctx, pg::Bind<st::kIssuePasswordResetToken>(arg));
}
Task<Result<std::int64_t>> Queries::ResetPassword(Context& ctx, ResetPasswordParams arg) {
  return QueryOne<std::int64_t>(db_, ctx, pg::Bind<st::kResetPassword>(arg));
}

Task<Result<Role>> Queries::GetRoleByName(Context& ctx, std::string name) {
  return QueryOne<Role>(db_, ctx, pg::Bind<st::kGetRoleByName>(name));
}
Task<Result<UserRole>> Queries::AssignRoleToUser(Context& ctx, AssignRoleToUserParams arg) {
  return QueryOne<UserRole>(db_, ctx, pg::Bind<st::kAssignRoleToUser>(arg));
}
Task<Result<std::vector<Role>>> Queries::GetUserRoles(Context& ctx, std::int64_t userID) {
  return QueryMany<Role>(db_, ctx, pg::Bind<st::kGetUserRoles>(userID));
}
Task<Result<std::vector<GetUserPermissionsRow>>> Queries::GetUserPermissions(Context& ctx,
                                                                             std::int64_t userID) {
  return QueryMany<GetUserPermissionsRow>(db_, ctx, pg::Bind<st::kGetUserPermissions>(userID));
}
Task<Result<std::vector<Role>>> Queries::ListRoles(Context& ctx) {
  return QueryMany<Role>(db_, ctx, pg::Bind<st::kListRoles>());
}
Task<Result<UserRole>> Queries::RevokeRoleFromUser(Context& ctx, std::int64_t userID,
                                                   std::int64_t roleID) {
  return QueryOne<UserRole>(db_, ctx, pg::Bind<st::kRevokeRoleFromUser>(userID, roleID));
}
Task<Result<std::vector<ListRoleAssignmentsRow>>> Queries::ListRoleAssignments(Context& ctx) {
  return QueryMany<ListRoleAssignmentsRow>(db_, ctx, pg::Bind<st::kListRoleAssignments>());
}

Task<Result<CreateRequestRow>> Queries::CreateRequest(Context& ctx, CreateRequestParams arg) {
  return QueryOne<CreateRequestRow>(db_, ctx, pg::Bind<st::kCreateRequest>(arg));
}
Task<Result<GetRequestByIDRow>> Queries::GetRequestByID(Context& ctx, std::int64_t id) {
  return QueryOne<GetRequestByIDRow>(db_, ctx, pg::Bind<st::kGetRequestByID>(id));
}
Task<Result<std::vector<GetRequestsByRequesterRow>>> Queries::GetRequestsByRequester(
    Context& ctx, GetRequestsByRequesterParams arg) {
  return QueryMany<GetRequestsByRequesterRow>(db_, ctx, pg::Bind<st::kGetRequestsByRequester>(arg));
}
Task<Result<std::vector<RequestType>>> Queries::ListRequestTypes(Context& ctx) {
  return QueryMany<RequestType>(db_, ctx, pg::Bind<st::kListRequestTypes>());
}
Task<Result<std::vector<GetPendingModerationRequestsRow>>> Queries::GetPendingModerationRequests(
    Context& ctx, GetPendingModerationRequestsParams arg) {
  return QueryMany<GetPendingModerationRequestsRow>(
      db_, ctx, pg::Bind<st::kGetPendingModerationRequests>(arg));
}
Task<Result<std::vector<GetModeratedRequestsRow>>> Queries::GetModeratedRequests(
    Context& ctx, GetModeratedRequestsParams arg) {
  return QueryMany<GetModeratedRequestsRow>(db_, ctx, pg::Bind<st::kGetModeratedRequests>(arg));
}
Task<Status> Queries::ApproveRequest(Context& ctx, ApproveRequestParams arg) {
  return Execute(db_, ctx, pg::Bind<st::kApproveRequest>(arg));
}
// RejectRequestParams is the same type as ApproveRequestParams, so the statement constant alone
// tells the two decisions apart and the compiler would not notice a swap.
Task<Status> Queries::RejectRequest(Context& ctx, RejectRequestParams arg) {
  return Execute(db_, ctx, pg::Bind<st::kRejectRequest>(arg));
}
// The outcome arrives as a row, so this runs through QueryOne. A refusal is therefore a successful
// result, and the caller has to check Success as well as the error.
Task<Result<CallAcceptVolunteerResponseRow>> Queries::CallAcceptVolunteerResponse(
    Context& ctx, CallAcceptVolunteerResponseParams arg) {
  return QueryOne<CallAcceptVolunteerResponseRow>(db_, ctx,
                                                  pg::Bind<st::kCallAcceptVolunteerResponse>(arg));
}
Task<Result<CallCompleteRequestWithRatingRow>> Queries::CallCompleteRequestWithRating(
    Context& ctx, CallCompleteRequestWithRatingParams arg) {
  return QueryOne<CallCompleteRequestWithRatingRow>(
      db_, ctx, pg::Bind<st::kCallCompleteRequestWithRating>(arg));
}

Task<Result<VolunteerResponse>> Queries::CreateVolunteerResponse(
    Context& ctx, CreateVolunteerResponseParams arg) {
  return QueryOne<VolunteerResponse>(db_, ctx, pg::Bind<st::kCreateVolunteerResponse>(arg));
}
Task<Result<std::vector<GetResponsesByRequestRow>>> Queries::GetResponsesByRequest(
    Context& ctx, std::int64_t requestID) {
  return QueryMany<GetResponsesByRequestRow>(db_, ctx,
                                             pg::Bind<st::kGetResponsesByRequest>(requestID));
}

Task<Result<std::vector<FindRequestsNearbyRow>>> Queries::FindRequestsNearby(
    Context& ctx, FindRequestsNearbyParams arg) {
  return QueryMany<FindRequestsNearbyRow>(db_, ctx, pg::Bind<st::kFindRequestsNearby>(arg));
}
Task<Result<std::vector<FindRequestsInBoundsRow>>> Queries::FindRequestsInBounds(
    Context& ctx, FindRequestsInBoundsParams arg) {
  return QueryMany<FindRequestsInBoundsRow>(db_, ctx, pg::Bind<st::kFindRequestsInBounds>(arg));
}

Task<Result<std::vector<OutboxMessage>>> Queries::ClaimOutboxMessages(Context& ctx,
                                                                      std::int32_t limit,
                                                                      double leaseSeconds) {
  return QueryMany<OutboxMessage>(db_, ctx,
                                  pg::Bind<st::kClaimOutboxMessages>(limit, leaseSeconds));
}
Task<Status> Queries::MarkOutboxSent(Context& ctx, std::int64_t id) {
  return Execute(db_, ctx, pg::Bind<st::kMarkOutboxSent>(id));
}
Task<Status> Queries::MarkOutboxRetry(Context& ctx, std::int64_t id, std::string lastError,
                                      double delaySeconds) {
  return Execute(db_, ctx, pg::Bind<st::kMarkOutboxRetry>(id, lastError, delaySeconds));
}
Task<Status> Queries::MarkOutboxGivenUp(Context& ctx, std::int64_t id, std::string lastError) {
  return Execute(db_, ctx, pg::Bind<st::kMarkOutboxGivenUp>(id, lastError));
}
Task<Status> Queries::ReleaseOutboxMessage(Context& ctx, std::int64_t id) {
  return Execute(db_, ctx, pg::Bind<st::kReleaseOutboxMessage>(id));
}
Task<Result<OutboxStats>> Queries::GetOutboxStats(Context& ctx) {
  return QueryOne<OutboxStats>(db_, ctx, pg::Bind<st::kGetOutboxStats>());
}
Task<Result<std::int64_t>> Queries::InsertOutboxMessage(Context& ctx,
                                                        InsertOutboxMessageParams arg) {
  return QueryOne<std::int64_t>(db_, ctx, pg::Bind<st::kInsertOutboxMessage>(arg));
}

Task<Result<std::vector<EventRow>>> Queries::ListEventsPast(Context& ctx,
                                                            const EventMarkParams& mark,
                                                            std::int32_t limit) {
  return QueryMany<EventRow>(db_, ctx,
                             pg::Bind<st::kListEventsPast>(mark.CursorXid, mark.CursorID,
                                                           mark.GapXids, mark.GapAfters, limit));
}
Task<Result<std::vector<EventRow>>> Queries::ListMissedEvents(
    Context& ctx, std::string afterXid, std::int64_t afterID, const EventMarkParams& from,
    const EventMarkParams& until, std::int64_t userID, bool moderator, std::int32_t limit) {
  return QueryMany<EventRow>(
      db_, ctx,
      pg::Bind<st::kListMissedEvents>(afterXid, afterID, from.CursorXid, from.CursorID,
                                      from.GapXids, from.GapAfters, until.CursorXid, until.CursorID,
                                      until.GapXids, until.GapAfters, userID, moderator, limit));
}
Task<Result<bool>> Queries::HasMissedEventsBeyond(Context& ctx, const EventMarkParams& from,
                                                  const EventMarkParams& until, std::int64_t userID,
                                                  bool moderator, std::int64_t bound) {
  return QueryOne<bool>(
      db_, ctx,
      pg::Bind<st::kHasMissedEventsBeyond>(
          from.CursorXid, from.CursorID, from.GapXids, from.GapAfters, until.CursorXid,
          until.CursorID, until.GapXids, until.GapAfters, userID, moderator, bound));
}
Task<Result<EventPositionRow>> Queries::GetEventPosition(Context& ctx, std::int64_t id) {
  return QueryOne<EventPositionRow>(db_, ctx, pg::Bind<st::kGetEventPosition>(id));
}
Task<Result<EventPositionRow>> Queries::GetSettledEventsEnd(Context& ctx) {
  return QueryOne<EventPositionRow>(db_, ctx, pg::Bind<st::kGetSettledEventsEnd>());
}
Task<Result<std::int64_t>> Queries::GetLastEventID(Context& ctx) {
  return QueryOne<std::int64_t>(db_, ctx, pg::Bind<st::kGetLastEventID>());
}
Task<Status> Queries::DeleteEventsBefore(Context& ctx, double ageSeconds) {
  return Execute(db_, ctx, pg::Bind<st::kDeleteEventsBefore>(ageSeconds));
}
Task<Result<EventAudienceRow>> Queries::GetEventAudience(Context& ctx, std::int64_t userID) {
  return QueryOne<EventAudienceRow>(db_, ctx, pg::Bind<st::kGetEventAudience>(userID));
}
Task<Status> Queries::NotifyEvents(Context& ctx) {
  return Execute(db_, ctx, pg::Bind<st::kNotifyEvents>());
}

Task<Result<bool>> Queries::EraseAccount(Context& ctx, std::int64_t userID) {
  return QueryOne<bool>(db_, ctx, pg::Bind<st::kEraseAccount>(userID));
}
Task<Result<ExportUserRow>> Queries::ExportUser(Context& ctx, std::int64_t userID) {
  return QueryOne<ExportUserRow>(db_, ctx, pg::Bind<st::kExportUser>(userID));
}
Task<Result<std::vector<ExportRequestRow>>> Queries::ExportRequests(Context& ctx,
                                                                    std::int64_t userID,
                                                                    std::int64_t afterID,
                                                                    std::int32_t limit) {
  return QueryMany<ExportRequestRow>(db_, ctx,
                                     pg::Bind<st::kExportRequests>(userID, afterID, limit));
}
Task<Result<std::vector<ExportRequestResponseRow>>> Queries::ExportRequestResponses(
    Context& ctx, std::int64_t userID, std::int64_t firstID, std::int64_t lastID) {
  return QueryMany<ExportRequestResponseRow>(
      db_, ctx, pg::Bind<st::kExportRequestResponses>(userID, firstID, lastID));
}
Task<Result<std::vector<VolunteerResponse>>> Queries::ExportResponses(Context& ctx,
                                                                      std::int64_t userID,
                                                                      std::int64_t afterID,
                                                                      std::int32_t limit) {
  return QueryMany<VolunteerResponse>(db_, ctx,
                                      pg::Bind<st::kExportResponses>(userID, afterID, limit));
}
Task<Result<std::vector<ExportRatingRow>>> Queries::ExportRatingsGiven(Context& ctx,
                                                                       std::int64_t userID,
                                                                       std::int64_t afterID,
                                                                       std::int32_t limit) {
  return QueryMany<ExportRatingRow>(db_, ctx,
                                    pg::Bind<st::kExportRatingsGiven>(userID, afterID, limit));
}
Task<Result<std::vector<ExportRatingRow>>> Queries::ExportRatingsReceived(Context& ctx,
                                                                          std::int64_t userID,
                                                                          std::int64_t afterID,
                                                                          std::int32_t limit) {
  return QueryMany<ExportRatingRow>(db_, ctx,
                                    pg::Bind<st::kExportRatingsReceived>(userID, afterID, limit));
}
Task<Result<std::vector<ExportSessionRow>>> Queries::ExportSessions(Context& ctx,
                                                                    std::int64_t userID,
                                                                    std::int64_t afterID,
                                                                    std::int32_t limit) {
  return QueryMany<ExportSessionRow>(db_, ctx,
                                     pg::Bind<st::kExportSessions>(userID, afterID, limit));
}

}  // namespace kestrova::database
