/*
 * Serves help requests and volunteer responses by forwarding to one of two Queries objects: the
 * map searches and the type list go to reads_, everything else to queries_. Methods that already
 * receive a parameter record move it on; the others first build the record from plain arguments.
 * The tasks are returned without being awaited, so what the caller awaits is the query itself and
 * its error is untouched.
 */
#include "internal/repository/request_repository.hpp"

#include <utility>

namespace kestrova::repository {

namespace {

// Keeps absent and empty apart: nullopt leaves the record as constructed, while an optional
// holding "" gives Valid true with an empty String.
database::NullText optionalToPgText(const std::optional<std::string>& value) {
  database::NullText out;
  if (value) {
    out.String = *value;
    out.Valid = true;
  }
  return out;
}

}  // namespace

// With a single Queries both references in the repository point to it, so searches see the same
// source as writes.
RequestRepository NewRequestRepository(database::Queries& queries) {
  return RequestRepository(queries);
}
RequestRepository NewRequestRepository(database::Queries& queries, database::Queries& reads) {
  return RequestRepository(queries, reads);
}

Task<Result<database::CreateRequestRow>> RequestRepository::Create(
    Context& ctx, database::CreateRequestParams arg) {
  return queries_.CreateRequest(ctx, std::move(arg));
}
Task<Result<database::GetRequestByIDRow>> RequestRepository::GetByID(Context& ctx,
                                                                     std::int64_t id) {
  return queries_.GetRequestByID(ctx, id);
}
Task<Result<std::vector<database::GetRequestsByRequesterRow>>> RequestRepository::GetByRequester(
    Context& ctx, database::GetRequestsByRequesterParams arg) {
  return queries_.GetRequestsByRequester(ctx, std::move(arg));
}
// Because this may run on a replica, a request created a moment ago can be missing from the
// result. A caller that must see its own write should use GetByID, which goes to queries_.
Task<Result<std::vector<database::FindRequestsNearbyRow>>> RequestRepository::FindNearby(
    Context& ctx, database::FindRequestsNearbyParams arg) {
  return reads_.FindRequestsNearby(ctx, std::move(arg));
}
Task<Result<std::vector<database::FindRequestsInBoundsRow>>> RequestRepository::FindInBounds(
    Context& ctx, database::FindRequestsInBoundsParams arg) {
  return reads_.FindRequestsInBounds(ctx, std::move(arg));
}
Task<Result<std::vector<database::RequestType>>> RequestRepository::ListTypes(Context& ctx) {
  return reads_.ListRequestTypes(ctx);
}

// Limit and offset are passed on as given, with no range check here. With a limit of 20, the third
// page is offset 40.
Task<Result<std::vector<database::GetPendingModerationRequestsRow>>>
RequestRepository::GetPendingModerationRequests(Context& ctx, std::int32_t limit,
                                                std::int32_t offset) {
  database::GetPendingModerationRequestsParams arg;
  arg.Limit = limit;
  arg.Offset = offset;
  return queries_.GetPendingModerationRequests(ctx, std::move(arg));
}
Task<Result<std::vector<database::GetModeratedRequestsRow>>>
RequestRepository::GetModeratedRequests(Context& ctx, std::int64_t moderatorID, std::int32_t limit,
                                        std::int32_t offset) {
  database::GetModeratedRequestsParams arg;
  // ModeratedBy does not take a bare integer, so the id goes through the conversion helper, while
  // Limit and Offset are assigned directly.
  arg.ModeratedBy = database::int64ToPgInt8(moderatorID);
  arg.Limit = limit;
  arg.Offset = offset;
  return queries_.GetModeratedRequests(ctx, std::move(arg));
}
// A success status says only that the statement ran; a caller that has to know whether the request
// changed must read it again.
Task<Status> RequestRepository::ApproveRequest(Context& ctx, database::ApproveRequestParams arg) {
  return queries_.ApproveRequest(ctx, std::move(arg));
}
Task<Status> RequestRepository::RejectRequest(Context& ctx, database::RejectRequestParams arg) {
  return queries_.RejectRequest(ctx, std::move(arg));
}

Task<Result<database::VolunteerResponse>> RequestRepository::CreateVolunteerResponse(
    Context& ctx, database::CreateVolunteerResponseParams arg) {
  return queries_.CreateVolunteerResponse(ctx, std::move(arg));
}
Task<Result<std::vector<database::GetResponsesByRequestRow>>>
RequestRepository::GetResponsesByRequest(Context& ctx, std::int64_t requestID) {
  return queries_.GetResponsesByRequest(ctx, requestID);
}

// Both ids have the same type, so swapping them at a call site still compiles: the response comes
// first, then the requester. An ok Result is not yet an acceptance; the caller must also look at
// Success in the row.
Task<Result<database::CallAcceptVolunteerResponseRow>> RequestRepository::AcceptVolunteerResponse(
    Context& ctx, std::int64_t responseID, std::int64_t requesterID) {
  database::CallAcceptVolunteerResponseParams arg;
  arg.PResponseID = responseID;
  arg.PRequesterID = requesterID;
  return queries_.CallAcceptVolunteerResponse(ctx, std::move(arg));
}
// As with accepting, the routine's verdict is in the returned row and the Result's error covers
// only a failed call. The rating is passed on unchecked.
Task<Result<database::CallCompleteRequestWithRatingRow>>
RequestRepository::CompleteRequestWithRating(Context& ctx, std::int64_t requestID,
                                             std::int64_t requesterID, std::int32_t rating,
                                             std::optional<std::string> comment) {
  database::CallCompleteRequestWithRatingParams arg;
  arg.PRequestID = requestID;
  arg.PRequesterID = requesterID;
  arg.PRating = rating;
  arg.Comment = optionalToPgText(comment);
  return queries_.CallCompleteRequestWithRating(ctx, std::move(arg));
}

}  // namespace kestrova::repository
