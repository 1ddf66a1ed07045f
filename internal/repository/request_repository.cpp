#include "internal/repository/request_repository.hpp"

namespace kestrova::repository {

namespace {

// 0 is no user id: it becomes an absent value.
database::NullInt8 int64ToPgInt8(std::int64_t value) {
  database::NullInt8 out;
  out.Int64 = value;
  out.Valid = value != 0;
  return out;
}

database::NullText optionalToPgText(const std::optional<std::string>& value) {
  database::NullText out;
  if (value) {
    out.String = *value;
    out.Valid = true;
  }
  return out;
}

}  // namespace

RequestRepository NewRequestRepository(database::Queries& queries) {
  return RequestRepository(queries);
}
RequestRepository NewRequestRepository(database::Queries& queries, database::Queries& reads) {
  return RequestRepository(queries, reads);
}

// The parameter records built here are read into statement parameters before
// the awaitable is returned, so they may die with this call.

Task<Result<database::CreateRequestRow>> RequestRepository::Create(
    Context& ctx, const database::CreateRequestParams& arg) {
  return queries_.CreateRequest(ctx, arg);
}
Task<Result<database::GetRequestByIDRow>> RequestRepository::GetByID(Context& ctx,
                                                                     std::int64_t id) {
  return queries_.GetRequestByID(ctx, id);
}
Task<Result<std::vector<database::GetRequestsByRequesterRow>>> RequestRepository::GetByRequester(
    Context& ctx, const database::GetRequestsByRequesterParams& arg) {
  return queries_.GetRequestsByRequester(ctx, arg);
}
Task<Result<std::vector<database::FindRequestsNearbyRow>>> RequestRepository::FindNearby(
    Context& ctx, const database::FindRequestsNearbyParams& arg) {
  return reads_.FindRequestsNearby(ctx, arg);
}
Task<Result<std::vector<database::FindRequestsInBoundsRow>>> RequestRepository::FindInBounds(
    Context& ctx, const database::FindRequestsInBoundsParams& arg) {
  return reads_.FindRequestsInBounds(ctx, arg);
}
Task<Result<std::vector<database::RequestType>>> RequestRepository::ListTypes(Context& ctx) {
  return reads_.ListRequestTypes(ctx);
}

Task<Result<std::vector<database::GetPendingModerationRequestsRow>>>
RequestRepository::GetPendingModerationRequests(Context& ctx, std::int32_t limit,
                                                std::int32_t offset) {
  database::GetPendingModerationRequestsParams arg;
  arg.Limit = limit;
  arg.Offset = offset;
  return queries_.GetPendingModerationRequests(ctx, arg);
}
Task<Result<std::vector<database::GetModeratedRequestsRow>>>
RequestRepository::GetModeratedRequests(Context& ctx, std::int64_t moderatorID, std::int32_t limit,
                                        std::int32_t offset) {
  database::GetModeratedRequestsParams arg;
  arg.ModeratedBy = int64ToPgInt8(moderatorID);
  arg.Limit = limit;
  arg.Offset = offset;
  return queries_.GetModeratedRequests(ctx, arg);
}
Task<Status> RequestRepository::ApproveRequest(Context& ctx,
                                               const database::ApproveRequestParams& arg) {
  return queries_.ApproveRequest(ctx, arg);
}
Task<Status> RequestRepository::RejectRequest(Context& ctx,
                                              const database::RejectRequestParams& arg) {
  return queries_.RejectRequest(ctx, arg);
}

Task<Result<database::VolunteerResponse>> RequestRepository::CreateVolunteerResponse(
    Context& ctx, const database::CreateVolunteerResponseParams& arg) {
  return queries_.CreateVolunteerResponse(ctx, arg);
}
Task<Result<std::vector<database::GetResponsesByRequestRow>>>
RequestRepository::GetResponsesByRequest(Context& ctx, std::int64_t requestID) {
  return queries_.GetResponsesByRequest(ctx, requestID);
}

Task<Result<database::CallAcceptVolunteerResponseRow>> RequestRepository::AcceptVolunteerResponse(
    Context& ctx, std::int64_t responseID, std::int64_t requesterID) {
  database::CallAcceptVolunteerResponseParams arg;
  arg.PResponseID = responseID;
  arg.PRequesterID = requesterID;
  return queries_.CallAcceptVolunteerResponse(ctx, arg);
}
Task<Result<database::CallCompleteRequestWithRatingRow>>
RequestRepository::CompleteRequestWithRating(Context& ctx, std::int64_t requestID,
                                             std::int64_t requesterID, std::int32_t rating,
                                             const std::optional<std::string>& comment) {
  database::CallCompleteRequestWithRatingParams arg;
  arg.PRequestID = requestID;
  arg.PRequesterID = requesterID;
  arg.PRating = rating;
  arg.Comment = optionalToPgText(comment);
  return queries_.CallCompleteRequestWithRating(ctx, arg);
}

}  // namespace kestrova::repository
