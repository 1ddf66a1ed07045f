#include "internal/service/request_service.hpp"

#include <utility>

#include "internal/service/desired_completion_date.hpp"
#include "internal/service/helpers.hpp"

namespace kestrova::service {

namespace {

// Keeps the caller's order and duplicates; an empty list of statuses gives an empty list of texts,
// not an error.
std::vector<std::string> statusTexts(const std::vector<database::RequestStatus>& statuses) {
  std::vector<std::string> texts;
  texts.reserve(statuses.size());
  for (const database::RequestStatus& status : statuses) {
    texts.push_back(status.Label);
  }
  return texts;
}

}  // namespace

RequestService NewRequestService(repository::RequestRepository& requestRepo) {
  return RequestService(requestRepo);
}

Task<Result<database::CreateRequestRow>> RequestService::CreateRequest(
    Context& ctx, const CreateRequestInput& input) {
  if (input.Title.empty()) {
    co_return Fail("title is required");
  }
  if (input.Description.empty()) {
    co_return Fail("description is required");
  }
  // A point on the equator or the prime meridian counts as not given.
  if (input.Latitude == 0 || input.Longitude == 0) {
    co_return Fail("location is required");
  }
  Result<database::Timestamp> desiredCompletionDate =
      parseDesiredCompletionDate(input.DesiredCompletionDate);
  if (!desiredCompletionDate) {
    co_return std::unexpected(std::move(desiredCompletionDate.error()));
  }

  database::CreateRequestParams params;
  params.RequesterID = input.RequesterID;
  params.RequestTypeID = input.RequestTypeID;
  params.Title = input.Title;
  params.Description = input.Description;
  params.StMakepoint = input.Longitude;
  params.StMakepoint_2 = input.Latitude;
  params.Address = input.Address;
  params.City = stringToPgText(input.City);
  params.DesiredCompletionDate = *desiredCompletionDate;
  params.Urgency = stringToPgText(input.Urgency);
  params.ContactPhone = stringToPgText(input.ContactPhone);
  params.ContactNotes = stringToPgText(input.ContactNotes);
  co_return written(co_await requestRepo.Create(ctx, std::move(params)));
}

// The reads that add nothing to the repository's hand its operation back
// as it is, as the repository does the query's: a coroutine of their own
// would only add a frame (and an allocation) to every request.
Task<Result<database::GetRequestByIDRow>> RequestService::GetRequest(Context& ctx,
                                                                     std::int64_t id) {
  return requestRepo.GetByID(ctx, id);
}

Task<Result<std::vector<database::GetRequestsByRequesterRow>>> RequestService::GetUserRequests(
    Context& ctx, std::int64_t userID, std::int32_t limit, std::int32_t offset) {
  database::GetRequestsByRequesterParams params;
  params.RequesterID = userID;
  params.Limit = limit;
  params.Offset = offset;
  return requestRepo.GetByRequester(ctx, std::move(params));
}

Task<Result<std::vector<database::FindRequestsNearbyRow>>> RequestService::FindNearbyRequests(
    Context& ctx, double lat, double lon, double radiusMeters,
    const std::vector<database::RequestStatus>& statuses, std::int32_t limit, std::int32_t offset) {
  database::FindRequestsNearbyParams params;
  params.StMakepoint = lon;
  params.StMakepoint_2 = lat;
  params.Column3 = statusTexts(statuses);
  params.StDwithin = radiusMeters;
  params.Limit = limit;
  params.Offset = offset;
  return requestRepo.FindNearby(ctx, std::move(params));
}

Task<Result<std::vector<database::FindRequestsInBoundsRow>>> RequestService::FindRequestsInBounds(
    Context& ctx, const std::vector<database::RequestStatus>& statuses, double minLon,
    double minLat, double maxLon, double maxLat) {
  database::FindRequestsInBoundsParams params;
  params.Column1 = statusTexts(statuses);
  params.StMakeenvelope = minLon;
  params.StMakeenvelope_2 = minLat;
  params.StMakeenvelope_3 = maxLon;
  params.StMakeenvelope_4 = maxLat;
  return requestRepo.FindInBounds(ctx, std::move(params));
}

Task<Result<database::VolunteerResponse>> RequestService::CreateVolunteerResponse(
    Context& ctx, std::int64_t requestID, std::int64_t volunteerID, const std::string& message) {
  database::CreateVolunteerResponseParams params;
  params.RequestID = requestID;
  params.VolunteerID = volunteerID;
  params.Message = stringToPgText(message);
  co_return written(co_await requestRepo.CreateVolunteerResponse(ctx, std::move(params)));
}

Task<Result<std::vector<database::GetResponsesByRequestRow>>> RequestService::GetRequestResponses(
    Context& ctx, std::int64_t requestID) {
  return requestRepo.GetResponsesByRequest(ctx, requestID);
}

Task<Result<std::vector<database::RequestType>>> RequestService::ListRequestTypes(Context& ctx) {
  return requestRepo.ListTypes(ctx);
}

Task<Result<std::vector<database::GetPendingModerationRequestsRow>>>
RequestService::GetPendingModerationRequests(Context& ctx, std::int32_t limit,
                                             std::int32_t offset) {
  return requestRepo.GetPendingModerationRequests(ctx, limit, offset);
}

Task<Status> RequestService::ApproveRequest(Context& ctx, std::int64_t requestID,
                                            std::int64_t moderatorID,
                                            const std::optional<std::string>& comment) {
  database::ApproveRequestParams params;
  params.ID = requestID;
  params.ModeratedBy.Int64 = moderatorID;
  params.ModeratedBy.Valid = true;
  params.ModerationComment = stringToPgText(comment.value_or(std::string()));
  co_return written(co_await requestRepo.ApproveRequest(ctx, std::move(params)));
}

Task<Status> RequestService::RejectRequest(Context& ctx, std::int64_t requestID,
                                           std::int64_t moderatorID, const std::string& comment) {
  if (comment.empty()) {
    co_return Fail("rejection comment is required");
  }
  database::RejectRequestParams params;
  params.ID = requestID;
  params.ModeratedBy.Int64 = moderatorID;
  params.ModeratedBy.Valid = true;
  params.ModerationComment.String = comment;
  params.ModerationComment.Valid = true;
  co_return written(co_await requestRepo.RejectRequest(ctx, std::move(params)));
}

Task<Result<std::vector<database::GetModeratedRequestsRow>>> RequestService::GetModeratedRequests(
    Context& ctx, std::int64_t moderatorID, std::int32_t limit, std::int32_t offset) {
  return requestRepo.GetModeratedRequests(ctx, moderatorID, limit, offset);
}

Task<Result<database::CallAcceptVolunteerResponseRow>> RequestService::AcceptVolunteerResponse(
    Context& ctx, std::int64_t responseID, std::int64_t requesterID) {
  co_return written(co_await requestRepo.AcceptVolunteerResponse(ctx, responseID, requesterID));
}

Task<Result<database::CallCompleteRequestWithRatingRow>> RequestService::CompleteRequestWithRating(
    Context& ctx, std::int64_t requestID, std::int64_t requesterID, std::int32_t rating,
    const std::optional<std::string>& comment) {
  if (rating < 1 || rating > 5) {
    co_return Fail("rating must be between 1 and 5");
  }
  co_return written(
      co_await requestRepo.CompleteRequestWithRating(ctx, requestID, requesterID, rating, comment));
}

}  // namespace kestrova::service
