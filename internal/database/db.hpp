// The typed query layer: one operation per statement of queries/*.sql, each
// named after its statement. Operations return the database's errors
// unchanged; a single-row statement without a row fails with the no-rows
// error, a list statement that matches nothing gives an empty list. Arguments
// are taken by value, so an operation owns what it binds for as long as it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::database {

// The database handle Queries runs on; the pool provides it.
using DBTX = pg::DBTX;

class Queries {
 public:
  explicit Queries(pg::DBTX& db) : db_(db) {}

  // Accounts
  Task<Result<CreateUserRow>> CreateUser(Context& ctx, CreateUserParams arg);
  Task<Result<bool>> EmailExists(Context& ctx, std::string email);
  Task<Result<GetUserByEmailRow>> GetUserByEmail(Context& ctx, std::string email);
  Task<Result<GetUserByIDRow>> GetUserByID(Context& ctx, std::int64_t id);
  Task<Result<GetUserProfileRow>> GetUserProfile(Context& ctx, std::int64_t id);
  Task<Status> UpdateUserProfile(Context& ctx, UpdateUserProfileParams arg);
  Task<Status> UpdateUserLocation(Context& ctx, UpdateUserLocationParams arg);
  Task<Status> UpdateLastLogin(Context& ctx, std::int64_t id);
  // The user's id when the flag changed; the no-rows error when it already
  // had that value or no such user exists.
  Task<Result<std::int64_t>> SetUserBlocked(Context& ctx, std::int64_t id, bool blocked);

  // Refresh tokens
  Task<Result<RefreshToken>> CreateRefreshToken(Context& ctx, CreateRefreshTokenParams arg);
  Task<Result<RefreshToken>> GetRefreshToken(Context& ctx, std::string token);
  Task<Status> RevokeRefreshToken(Context& ctx, std::int64_t id);
  Task<Status> RevokeAllUserTokens(Context& ctx, std::int64_t userID);
  // Revokes an unrevoked, unexpired token and returns its row, in one statement.
  Task<Result<RefreshToken>> RedeemRefreshToken(Context& ctx, std::string token);

  // Failed log-ins per e-mail
  // The whole seconds the e-mail is still delayed, 0 when it is not.
  Task<Result<std::int64_t>> GetLoginDelay(Context& ctx, std::string email);
  // Counts a failure; from the threshold-th on within the window, the e-mail
  // is delayed. Also removes a few stale rows of other e-mails.
  Task<Status> RecordLoginFailure(Context& ctx, std::string email, std::int32_t threshold);
  Task<Status> ClearLoginFailures(Context& ctx, std::string email);

  // Roles and permissions
  Task<Result<Role>> GetRoleByName(Context& ctx, std::string name);
  Task<Result<UserRole>> AssignRoleToUser(Context& ctx, AssignRoleToUserParams arg);
  Task<Result<std::vector<Role>>> GetUserRoles(Context& ctx, std::int64_t userID);
  Task<Result<std::vector<GetUserPermissionsRow>>> GetUserPermissions(Context& ctx,
                                                                      std::int64_t userID);
  Task<Result<std::vector<Role>>> ListRoles(Context& ctx);
  // The removed assignment; the no-rows error when the user did not hold the role.
  Task<Result<UserRole>> RevokeRoleFromUser(Context& ctx, std::int64_t userID, std::int64_t roleID);
  // Every live user's roles, by e-mail, then role name.
  Task<Result<std::vector<ListRoleAssignmentsRow>>> ListRoleAssignments(Context& ctx);

  // Help requests
  Task<Result<CreateRequestRow>> CreateRequest(Context& ctx, CreateRequestParams arg);
  Task<Result<GetRequestByIDRow>> GetRequestByID(Context& ctx, std::int64_t id);
  Task<Result<std::vector<GetRequestsByRequesterRow>>> GetRequestsByRequester(
      Context& ctx, GetRequestsByRequesterParams arg);
  Task<Result<std::vector<RequestType>>> ListRequestTypes(Context& ctx);
  Task<Result<std::vector<GetPendingModerationRequestsRow>>> GetPendingModerationRequests(
      Context& ctx, GetPendingModerationRequestsParams arg);
  Task<Result<std::vector<GetModeratedRequestsRow>>> GetModeratedRequests(
      Context& ctx, GetModeratedRequestsParams arg);
  Task<Status> ApproveRequest(Context& ctx, ApproveRequestParams arg);
  Task<Status> RejectRequest(Context& ctx, RejectRequestParams arg);
  Task<Result<CallAcceptVolunteerResponseRow>> CallAcceptVolunteerResponse(
      Context& ctx, CallAcceptVolunteerResponseParams arg);
  Task<Result<CallCompleteRequestWithRatingRow>> CallCompleteRequestWithRating(
      Context& ctx, CallCompleteRequestWithRatingParams arg);

  // Volunteer responses
  Task<Result<VolunteerResponse>> CreateVolunteerResponse(Context& ctx,
                                                          CreateVolunteerResponseParams arg);
  Task<Result<std::vector<GetResponsesByRequestRow>>> GetResponsesByRequest(Context& ctx,
                                                                            std::int64_t requestID);

  // Map searches
  Task<Result<std::vector<FindRequestsNearbyRow>>> FindRequestsNearby(Context& ctx,
                                                                      FindRequestsNearbyParams arg);
  Task<Result<std::vector<FindRequestsInBoundsRow>>> FindRequestsInBounds(
      Context& ctx, FindRequestsInBoundsParams arg);

  // Events
  Task<Result<std::vector<EventRow>>> ListEventsAfter(Context& ctx, std::string afterXid,
                                                      std::int64_t afterID, std::int32_t limit);
  Task<Result<std::vector<EventRow>>> ListEventsForRecipient(
      Context& ctx, std::string afterXid, std::int64_t afterID, std::string untilXid,
      std::int64_t untilID, std::int64_t userID, bool moderator, std::int32_t limit);
  Task<Result<bool>> HasEventsForRecipientBeyond(Context& ctx, std::string afterXid,
                                                 std::int64_t afterID, std::string untilXid,
                                                 std::int64_t untilID, std::int64_t userID,
                                                 bool moderator, std::int64_t bound);
  Task<Result<EventPositionRow>> GetEventPosition(Context& ctx, std::int64_t id);
  Task<Result<EventPositionRow>> GetSettledEventsEnd(Context& ctx);
  Task<Result<std::int64_t>> GetLastEventID(Context& ctx);
  Task<Status> DeleteEventsBefore(Context& ctx, double ageSeconds);
  Task<Result<EventAudienceRow>> GetEventAudience(Context& ctx, std::int64_t userID);
  Task<Status> NotifyEvents(Context& ctx);

 private:
  pg::DBTX& db_;
};

Queries New(pg::DBTX& db);

}  // namespace kestrova::database
