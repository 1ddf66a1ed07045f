// The typed query layer: one operation per statement of queries/*.sql, each
// named after its statement. Operations return the database's errors
// unchanged; a single-row statement without a row fails with the no-rows
// error, a list statement that matches nothing gives an empty list.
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
  Task<Result<CreateUserRow>> CreateUser(Context& ctx, const CreateUserParams& arg);
  Task<Result<bool>> EmailExists(Context& ctx, const std::string& email);
  Task<Result<GetUserByEmailRow>> GetUserByEmail(Context& ctx, const std::string& email);
  Task<Result<GetUserByIDRow>> GetUserByID(Context& ctx, std::int64_t id);
  Task<Result<GetUserProfileRow>> GetUserProfile(Context& ctx, std::int64_t id);
  Task<Status> UpdateUserProfile(Context& ctx, const UpdateUserProfileParams& arg);
  Task<Status> UpdateUserLocation(Context& ctx, const UpdateUserLocationParams& arg);
  Task<Status> UpdateLastLogin(Context& ctx, std::int64_t id);

  // Refresh tokens
  Task<Result<RefreshToken>> CreateRefreshToken(Context& ctx, const CreateRefreshTokenParams& arg);
  Task<Result<RefreshToken>> GetRefreshToken(Context& ctx, const std::string& token);
  Task<Status> RevokeRefreshToken(Context& ctx, std::int64_t id);
  Task<Status> RevokeAllUserTokens(Context& ctx, std::int64_t userID);
  // Revokes an unrevoked, unexpired token and returns its row, in one statement.
  Task<Result<RefreshToken>> RedeemRefreshToken(Context& ctx, const std::string& token);

  // Roles and permissions
  Task<Result<Role>> GetRoleByName(Context& ctx, const std::string& name);
  Task<Result<UserRole>> AssignRoleToUser(Context& ctx, const AssignRoleToUserParams& arg);
  Task<Result<std::vector<Role>>> GetUserRoles(Context& ctx, std::int64_t userID);
  Task<Result<std::vector<GetUserPermissionsRow>>> GetUserPermissions(Context& ctx,
                                                                      std::int64_t userID);

  // Help requests
  Task<Result<CreateRequestRow>> CreateRequest(Context& ctx, const CreateRequestParams& arg);
  Task<Result<GetRequestByIDRow>> GetRequestByID(Context& ctx, std::int64_t id);
  Task<Result<std::vector<GetRequestsByRequesterRow>>> GetRequestsByRequester(
      Context& ctx, const GetRequestsByRequesterParams& arg);
  Task<Result<std::vector<RequestType>>> ListRequestTypes(Context& ctx);
  Task<Result<std::vector<GetPendingModerationRequestsRow>>> GetPendingModerationRequests(
      Context& ctx, const GetPendingModerationRequestsParams& arg);
  Task<Result<std::vector<GetModeratedRequestsRow>>> GetModeratedRequests(
      Context& ctx, const GetModeratedRequestsParams& arg);
  Task<Status> ApproveRequest(Context& ctx, const ApproveRequestParams& arg);
  Task<Status> RejectRequest(Context& ctx, const RejectRequestParams& arg);
  Task<Result<CallAcceptVolunteerResponseRow>> CallAcceptVolunteerResponse(
      Context& ctx, const CallAcceptVolunteerResponseParams& arg);
  Task<Result<CallCompleteRequestWithRatingRow>> CallCompleteRequestWithRating(
      Context& ctx, const CallCompleteRequestWithRatingParams& arg);

  // Volunteer responses
  Task<Result<VolunteerResponse>> CreateVolunteerResponse(Context& ctx,
                                                          const CreateVolunteerResponseParams& arg);
  Task<Result<std::vector<GetResponsesByRequestRow>>> GetResponsesByRequest(Context& ctx,
                                                                            std::int64_t requestID);

  // Map searches
  Task<Result<std::vector<FindRequestsNearbyRow>>> FindRequestsNearby(
      Context& ctx, const FindRequestsNearbyParams& arg);
  Task<Result<std::vector<FindRequestsInBoundsRow>>> FindRequestsInBounds(
      Context& ctx, const FindRequestsInBoundsParams& arg);

 private:
  pg::DBTX& db_;
};

Queries New(pg::DBTX& db);

}  // namespace kestrova::database
