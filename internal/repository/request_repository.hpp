// Help requests, request types and volunteer responses as the request service
// sees them: thin over Queries, errors unchanged, plus the few conversions of
// plain arguments into parameter records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/db.hpp"

namespace kestrova::repository {

class RequestRepository {
 public:
  explicit RequestRepository(database::Queries& queries) : RequestRepository(queries, queries) {}
  // The map searches and the request-type list run on reads, which may be a
  // replica a little behind; everything else on queries.
  RequestRepository(database::Queries& queries, database::Queries& reads)
      : queries_(queries), reads_(reads) {}

  Task<Result<database::CreateRequestRow>> Create(Context& ctx, database::CreateRequestParams arg);
  Task<Result<database::GetRequestByIDRow>> GetByID(Context& ctx, std::int64_t id);
  Task<Result<std::vector<database::GetRequestsByRequesterRow>>> GetByRequester(
      Context& ctx, database::GetRequestsByRequesterParams arg);
  Task<Result<std::vector<database::FindRequestsNearbyRow>>> FindNearby(
      Context& ctx, database::FindRequestsNearbyParams arg);
  Task<Result<std::vector<database::FindRequestsInBoundsRow>>> FindInBounds(
      Context& ctx, database::FindRequestsInBoundsParams arg);
  Task<Result<std::vector<database::RequestType>>> ListTypes(Context& ctx);

  Task<Result<std::vector<database::GetPendingModerationRequestsRow>>> GetPendingModerationRequests(
      Context& ctx, std::int32_t limit, std::int32_t offset);
  // A moderator id of 0 matches no request.
  Task<Result<std::vector<database::GetModeratedRequestsRow>>> GetModeratedRequests(
      Context& ctx, std::int64_t moderatorID, std::int32_t limit, std::int32_t offset);
  // Both change only a live request that is still pending, and succeed otherwise too.
  Task<Status> ApproveRequest(Context& ctx, database::ApproveRequestParams arg);
  Task<Status> RejectRequest(Context& ctx, database::RejectRequestParams arg);

  // Fails with the no-rows error when the volunteer already responded.
  Task<Result<database::VolunteerResponse>> CreateVolunteerResponse(
      Context& ctx, database::CreateVolunteerResponseParams arg);
  Task<Result<std::vector<database::GetResponsesByRequestRow>>> GetResponsesByRequest(
      Context& ctx, std::int64_t requestID);

  // The stored routines decide; a refusal is a row with Success false.
  Task<Result<database::CallAcceptVolunteerResponseRow>> AcceptVolunteerResponse(
      Context& ctx, std::int64_t responseID, std::int64_t requesterID);
  // No comment is sent as null; a given comment, also an empty one, as text.
  Task<Result<database::CallCompleteRequestWithRatingRow>> CompleteRequestWithRating(
      Context& ctx, std::int64_t requestID, std::int64_t requesterID, std::int32_t rating,
      std::optional<std::string> comment);

 private:
  database::Queries& queries_;
  database::Queries& reads_;
};

RequestRepository NewRequestRepository(database::Queries& queries);
RequestRepository NewRequestRepository(database::Queries& queries, database::Queries& reads);

}  // namespace kestrova::repository
