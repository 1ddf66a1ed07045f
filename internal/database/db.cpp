#include "internal/database/db.hpp"

#include <utility>

#include "internal/database/statements.hpp"

namespace kestrova::database {

namespace {

namespace st = statements;

// A parameter record's fields, in $-order.
template <Record P>
pg::Params ParamsOf(const P& arg) {
  pg::Params params;
  ForEachField<P>([&](const auto& field) { pg::Encode(params, arg.*(field.member)); });
  return params;
}

// Kind one: the first row, read into a fresh record (or a single value).
template <class T>
Task<Result<T>> QueryOne(pg::DBTX& db, Context& ctx, const pg::Statement& stmt, pg::Params params) {
  pg::Row row = co_await db.QueryRow(ctx, stmt, std::move(params));
  T out{};
  Status read;
  if constexpr (Record<T>) {
    read = row.ScanRecord(out);
  } else {
    read = row.Scan(out);
  }
  if (!read) {
    co_return std::unexpected(std::move(read.error()));
  }
  co_return out;
}

// Closes a result set on every way out, so its connection is never held.
class RowsCloser {
 public:
  explicit RowsCloser(pg::Rows& rows) : rows_(rows) {}
  RowsCloser(const RowsCloser&) = delete;
  RowsCloser& operator=(const RowsCloser&) = delete;
  ~RowsCloser() { rows_.Close(); }

 private:
  pg::Rows& rows_;
};

// Kind many: every row, or no list at all when any step fails.
template <Record T>
Task<Result<std::vector<T>>> QueryMany(pg::DBTX& db, Context& ctx, const pg::Statement& stmt,
                                       pg::Params params) {
  Result<pg::Rows> rows = co_await db.Query(ctx, stmt, std::move(params));
  if (!rows) {
    co_return std::unexpected(std::move(rows.error()));
  }
  RowsCloser closer(*rows);
  std::vector<T> items;
  items.reserve(static_cast<std::size_t>(rows->Count()));
  while (rows->Next()) {
    T item{};
    if (Status read = rows->ScanRecord(item); !read) {
      co_return std::unexpected(std::move(read.error()));
    }
    items.push_back(std::move(item));
  }
  if (const auto& err = rows->Err()) {
    co_return std::unexpected(*err);
  }
  co_return items;
}

// Kind exec: only the error counts; the affected-row count is dropped.
Task<Status> Execute(pg::DBTX& db, Context& ctx, const pg::Statement& stmt, pg::Params params) {
  Result<pg::CommandTag> tag = co_await db.Exec(ctx, stmt, std::move(params));
  if (!tag) {
    co_return std::unexpected(std::move(tag.error()));
  }
  co_return Status{};
}

}  // namespace

Queries New(pg::DBTX& db) {
  return Queries(db);
}

// The operations below build their parameters before returning the awaitable,
// so the argument may be a temporary of the caller's co_await expression.

Task<Result<CreateUserRow>> Queries::CreateUser(Context& ctx, const CreateUserParams& arg) {
  return QueryOne<CreateUserRow>(db_, ctx, st::kCreateUser, ParamsOf(arg));
}
Task<Result<bool>> Queries::EmailExists(Context& ctx, const std::string& email) {
  return QueryOne<bool>(db_, ctx, st::kEmailExists, pg::MakeParams(email));
}
Task<Result<GetUserByEmailRow>> Queries::GetUserByEmail(Context& ctx, const std::string& email) {
  return QueryOne<GetUserByEmailRow>(db_, ctx, st::kGetUserByEmail, pg::MakeParams(email));
}
Task<Result<GetUserByIDRow>> Queries::GetUserByID(Context& ctx, std::int64_t id) {
  return QueryOne<GetUserByIDRow>(db_, ctx, st::kGetUserByID, pg::MakeParams(id));
}
Task<Result<GetUserProfileRow>> Queries::GetUserProfile(Context& ctx, std::int64_t id) {
  return QueryOne<GetUserProfileRow>(db_, ctx, st::kGetUserProfile, pg::MakeParams(id));
}
Task<Status> Queries::UpdateUserProfile(Context& ctx, const UpdateUserProfileParams& arg) {
  return Execute(db_, ctx, st::kUpdateUserProfile, ParamsOf(arg));
}
Task<Status> Queries::UpdateUserLocation(Context& ctx, const UpdateUserLocationParams& arg) {
  return Execute(db_, ctx, st::kUpdateUserLocation, ParamsOf(arg));
}
Task<Status> Queries::UpdateLastLogin(Context& ctx, std::int64_t id) {
  return Execute(db_, ctx, st::kUpdateLastLogin, pg::MakeParams(id));
}

Task<Result<RefreshToken>> Queries::CreateRefreshToken(Context& ctx,
                                                       const CreateRefreshTokenParams& arg) {
  return QueryOne<RefreshToken>(db_, ctx, st::kCreateRefreshToken, ParamsOf(arg));
}
Task<Result<RefreshToken>> Queries::GetRefreshToken(Context& ctx, const std::string& token) {
  return QueryOne<RefreshToken>(db_, ctx, st::kGetRefreshToken, pg::MakeParams(token));
}
Task<Status> Queries::RevokeRefreshToken(Context& ctx, std::int64_t id) {
  return Execute(db_, ctx, st::kRevokeRefreshToken, pg::MakeParams(id));
}
Task<Status> Queries::RevokeAllUserTokens(Context& ctx, std::int64_t userID) {
  return Execute(db_, ctx, st::kRevokeAllUserTokens, pg::MakeParams(userID));
}
Task<Result<RefreshToken>> Queries::RedeemRefreshToken(Context& ctx, const std::string& token) {
  return QueryOne<RefreshToken>(db_, ctx, st::kRedeemRefreshToken, pg::MakeParams(token));
}

Task<Result<Role>> Queries::GetRoleByName(Context& ctx, const std::string& name) {
  return QueryOne<Role>(db_, ctx, st::kGetRoleByName, pg::MakeParams(name));
}
Task<Result<UserRole>> Queries::AssignRoleToUser(Context& ctx, const AssignRoleToUserParams& arg) {
  return QueryOne<UserRole>(db_, ctx, st::kAssignRoleToUser, ParamsOf(arg));
}
Task<Result<std::vector<Role>>> Queries::GetUserRoles(Context& ctx, std::int64_t userID) {
  return QueryMany<Role>(db_, ctx, st::kGetUserRoles, pg::MakeParams(userID));
}
Task<Result<std::vector<GetUserPermissionsRow>>> Queries::GetUserPermissions(Context& ctx,
                                                                             std::int64_t userID) {
  return QueryMany<GetUserPermissionsRow>(db_, ctx, st::kGetUserPermissions,
                                          pg::MakeParams(userID));
}

Task<Result<CreateRequestRow>> Queries::CreateRequest(Context& ctx,
                                                      const CreateRequestParams& arg) {
  return QueryOne<CreateRequestRow>(db_, ctx, st::kCreateRequest, ParamsOf(arg));
}
Task<Result<GetRequestByIDRow>> Queries::GetRequestByID(Context& ctx, std::int64_t id) {
  return QueryOne<GetRequestByIDRow>(db_, ctx, st::kGetRequestByID, pg::MakeParams(id));
}
Task<Result<std::vector<GetRequestsByRequesterRow>>> Queries::GetRequestsByRequester(
    Context& ctx, const GetRequestsByRequesterParams& arg) {
  return QueryMany<GetRequestsByRequesterRow>(db_, ctx, st::kGetRequestsByRequester, ParamsOf(arg));
}
Task<Result<std::vector<RequestType>>> Queries::ListRequestTypes(Context& ctx) {
  return QueryMany<RequestType>(db_, ctx, st::kListRequestTypes, pg::Params{});
}
Task<Result<std::vector<GetPendingModerationRequestsRow>>> Queries::GetPendingModerationRequests(
    Context& ctx, const GetPendingModerationRequestsParams& arg) {
  return QueryMany<GetPendingModerationRequestsRow>(db_, ctx, st::kGetPendingModerationRequests,
                                                    ParamsOf(arg));
}
Task<Result<std::vector<GetModeratedRequestsRow>>> Queries::GetModeratedRequests(
    Context& ctx, const GetModeratedRequestsParams& arg) {
  return QueryMany<GetModeratedRequestsRow>(db_, ctx, st::kGetModeratedRequests, ParamsOf(arg));
}
Task<Status> Queries::ApproveRequest(Context& ctx, const ApproveRequestParams& arg) {
  return Execute(db_, ctx, st::kApproveRequest, ParamsOf(arg));
}
Task<Status> Queries::RejectRequest(Context& ctx, const RejectRequestParams& arg) {
  return Execute(db_, ctx, st::kRejectRequest, ParamsOf(arg));
}
Task<Result<CallAcceptVolunteerResponseRow>> Queries::CallAcceptVolunteerResponse(
    Context& ctx, const CallAcceptVolunteerResponseParams& arg) {
  return QueryOne<CallAcceptVolunteerResponseRow>(db_, ctx, st::kCallAcceptVolunteerResponse,
                                                  ParamsOf(arg));
}
Task<Result<CallCompleteRequestWithRatingRow>> Queries::CallCompleteRequestWithRating(
    Context& ctx, const CallCompleteRequestWithRatingParams& arg) {
  return QueryOne<CallCompleteRequestWithRatingRow>(db_, ctx, st::kCallCompleteRequestWithRating,
                                                    ParamsOf(arg));
}

Task<Result<VolunteerResponse>> Queries::CreateVolunteerResponse(
    Context& ctx, const CreateVolunteerResponseParams& arg) {
  return QueryOne<VolunteerResponse>(db_, ctx, st::kCreateVolunteerResponse, ParamsOf(arg));
}
Task<Result<std::vector<GetResponsesByRequestRow>>> Queries::GetResponsesByRequest(
    Context& ctx, std::int64_t requestID) {
  return QueryMany<GetResponsesByRequestRow>(db_, ctx, st::kGetResponsesByRequest,
                                             pg::MakeParams(requestID));
}

Task<Result<std::vector<FindRequestsNearbyRow>>> Queries::FindRequestsNearby(
    Context& ctx, const FindRequestsNearbyParams& arg) {
  return QueryMany<FindRequestsNearbyRow>(db_, ctx, st::kFindRequestsNearby, ParamsOf(arg));
}
Task<Result<std::vector<FindRequestsInBoundsRow>>> Queries::FindRequestsInBounds(
    Context& ctx, const FindRequestsInBoundsParams& arg) {
  return QueryMany<FindRequestsInBoundsRow>(db_, ctx, st::kFindRequestsInBounds, ParamsOf(arg));
}

}  // namespace kestrova::database
