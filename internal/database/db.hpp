// The typed query layer: one operation per statement of queries/*.sql, each
// named after its statement. Operations return the database's errors
// unchanged; a single-row statement without a row fails with the no-rows
// error, a list statement that matches nothing gives an empty list. Arguments
// are taken by value, so an operation owns what it binds for as long as it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/database/account_token_models.hpp"
#include "internal/database/export_models.hpp"
#include "internal/database/models.hpp"
#include "internal/database/outbox_models.hpp"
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
  // For a token that was redeemed and replaced, revokes every token that
  // succeeded it; the no-rows error for any other token.
  Task<Result<RevokeReplayedRefreshTokenRow>> RevokeReplayedRefreshToken(Context& ctx,
                                                                         std::string token);

  // Log-in attempts per e-mail and client network (CIDR text)
  // The whole seconds the attempt must wait, or 0 once it is counted. Also
  // removes a few stale rows of other e-mails.
  Task<Result<std::int64_t>> TakeLoginAttempt(Context& ctx, std::string email, std::string network,
                                              std::int32_t threshold, std::int32_t wideThreshold);
  // Clears the pair's count and remembers the network for the e-mail.
  Task<Status> RecordLoginSuccess(Context& ctx, std::string email, std::string network);
  // Clears every count of the e-mail.
  Task<Status> ClearLoginFailures(Context& ctx, std::string email);

  // Account tokens (address verification, password reset) and their mail
  Task<Result<IssueVerificationMailRow>> IssueVerificationMail(Context& ctx,
                                                               IssueVerificationMailParams arg);
  // The verified account's id; the no-rows error for a token that is not usable.
  Task<Result<std::int64_t>> UseVerificationToken(Context& ctx, std::string token);
  // 1 when a mail was written, else 0; writes the e-mail's cooldown either way.
  Task<Result<std::int64_t>> RequestPasswordReset(Context& ctx, RequestPasswordResetParams arg);
  // The account's id; the no-rows error when no live, unblocked account has the e-mail.
  Task<Result<std::int64_t>> IssuePasswordResetToken(Context& ctx,
                                                     IssuePasswordResetTokenParams arg);
  // The account's id; the no-rows error for a token that is not usable.
  Task<Result<std::int64_t>> ResetPassword(Context& ctx, ResetPasswordParams arg);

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

  // Outbox: mail to send
  // Claims up to limit due messages for leaseSeconds.
  Task<Result<std::vector<OutboxMessage>>> ClaimOutboxMessages(Context& ctx, std::int32_t limit,
                                                               double leaseSeconds);
  Task<Status> MarkOutboxSent(Context& ctx, std::int64_t id);
  Task<Status> MarkOutboxRetry(Context& ctx, std::int64_t id, std::string lastError,
                               double delaySeconds);
  Task<Status> MarkOutboxGivenUp(Context& ctx, std::int64_t id, std::string lastError);
  Task<Status> ReleaseOutboxMessage(Context& ctx, std::int64_t id);
  Task<Result<OutboxStats>> GetOutboxStats(Context& ctx);
  Task<Result<std::int64_t>> InsertOutboxMessage(Context& ctx, InsertOutboxMessageParams arg);

  // Map searches
  Task<Result<std::vector<FindRequestsNearbyRow>>> FindRequestsNearby(Context& ctx,
                                                                      FindRequestsNearbyParams arg);
  Task<Result<std::vector<FindRequestsInBoundsRow>>> FindRequestsInBounds(
      Context& ctx, FindRequestsInBoundsParams arg);

  // Events
  Task<Result<std::vector<EventRow>>> ListEventsPast(Context& ctx, const EventMarkParams& mark,
                                                     std::int32_t limit);
  Task<Result<std::vector<EventRow>>> ListMissedEvents(
      Context& ctx, std::string afterXid, std::int64_t afterID, const EventMarkParams& from,
      const EventMarkParams& until, std::int64_t userID, bool moderator, std::int32_t limit);
  Task<Result<bool>> HasMissedEventsBeyond(Context& ctx, const EventMarkParams& from,
                                           const EventMarkParams& until, std::int64_t userID,
                                           bool moderator, std::int64_t bound);
  Task<Result<EventPositionRow>> GetEventPosition(Context& ctx, std::int64_t id);
  Task<Result<EventPositionRow>> GetSettledEventsEnd(Context& ctx);
  Task<Result<std::int64_t>> GetLastEventID(Context& ctx);
  Task<Status> DeleteEventsBefore(Context& ctx, double ageSeconds);
  Task<Result<EventAudienceRow>> GetEventAudience(Context& ctx, std::int64_t userID);
  Task<Status> NotifyEvents(Context& ctx);

  // Account erasure and export
  // Erases the live account with the id in one transaction; false when there is none.
  Task<Result<bool>> EraseAccount(Context& ctx, std::int64_t userID);
  Task<Result<ExportUserRow>> ExportUser(Context& ctx, std::int64_t userID);
  // The pages below list the account's rows in id order, after afterID.
  Task<Result<std::vector<ExportRequestRow>>> ExportRequests(Context& ctx, std::int64_t userID,
                                                             std::int64_t afterID,
                                                             std::int32_t limit);
  // The responses to the account's requests with ids from firstID to lastID.
  Task<Result<std::vector<ExportRequestResponseRow>>> ExportRequestResponses(Context& ctx,
                                                                             std::int64_t userID,
                                                                             std::int64_t firstID,
                                                                             std::int64_t lastID);
  Task<Result<std::vector<VolunteerResponse>>> ExportResponses(Context& ctx, std::int64_t userID,
                                                               std::int64_t afterID,
                                                               std::int32_t limit);
  Task<Result<std::vector<ExportRatingRow>>> ExportRatingsGiven(Context& ctx, std::int64_t userID,
                                                                std::int64_t afterID,
                                                                std::int32_t limit);
  Task<Result<std::vector<ExportRatingRow>>> ExportRatingsReceived(Context& ctx,
                                                                   std::int64_t userID,
                                                                   std::int64_t afterID,
                                                                   std::int32_t limit);
  Task<Result<std::vector<ExportSessionRow>>> ExportSessions(Context& ctx, std::int64_t userID,
                                                             std::int64_t afterID,
                                                             std::int32_t limit);

  // A read-only snapshot of this handle's database (pg::Snapshot), for
  // Queries whose reads must agree with each other.
  Task<Result<std::unique_ptr<pg::Snapshot>>> ReadSnapshot(Context& ctx) {
    return db_.ReadSnapshot(ctx);
  }

 private:
  pg::DBTX& db_;
};

Queries New(pg::DBTX& db);

}  // namespace kestrova::database
