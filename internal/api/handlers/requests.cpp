/*
 * Maps the request routes onto the request service. A handler's checks run in order and the first
 * that fails writes the answer, so everything after it can rely on the values being present.
 * Failures of the service become a status chosen by each handler, with either the service's
 * message or a fixed text. The handlers are coroutines that hold the writer and the request by
 * reference, so both must outlive the returned task.
 */
#include "internal/api/handlers/requests.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/handlers/bodies.hpp"
#include "internal/api/handlers/float_param.hpp"
#include "internal/api/handlers/helpers.hpp"
#include "internal/database/types.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/record.hpp"

namespace kestrova::handlers {

namespace {

// Both map searches show requests waiting for moderation, approved and in
// progress, and nothing else.
const std::vector<database::RequestStatus>& searchStatuses() {
  // Built on the first call and shared from then on. The static lifetime keeps the returned
  // reference valid while a search is suspended in the service.
  static const std::vector<database::RequestStatus> statuses{
      {std::string(database::RequestStatusPendingModeration)},
      {std::string(database::RequestStatusApproved)},
      {std::string(database::RequestStatusInProgress)}};
  return statuses;
}

// Applies when the radius is absent or empty; a radius that is present but does not parse is
// refused instead of falling back to this.
constexpr double defaultRadiusMeters = 5000;

// Gives both searches the same failure answer: a 500 with the service's message after a fixed
// prefix.
void respondSearchError(http::ResponseWriter& w, const Error& error) {
  respondError(w, 500, "failed to find requests: " + error.message());
}

}  // namespace

RequestHandler NewRequestHandler(service::RequestService& requestService) {
  return RequestHandler(requestService);
}

Task<void> RequestHandler::CreateRequest(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  service::CreateRequestInput input;
  // Decoding has to come before the requester is set: in the other order, a requester named in the
  // body could replace the caller.
  if (!co_await decodeBody(w, r, input)) {
    co_return;
  }
  // The requester is always the caller, whatever the body names.
  input.RequesterID = *userID;
  auto created = co_await requestService.CreateRequest(r.Ctx(), input);
  if (!created) {
    respondError(w, 400, created.error().message());
    co_return;
  }
  respondJSON(w, 201, *created);
}

Task<void> RequestHandler::GetRequest(http::ResponseWriter& w, http::Request& r) {
  // The handler asks for no user ID, so the answer does not depend on who is calling.
  auto id = requirePathID(w, r, "id", "invalid request id");
  if (!id) {
    co_return;
  }
  auto request = co_await requestService.GetRequest(r.Ctx(), *id);
  if (!request) {
    respondError(w, 404, "request not found");
    co_return;
  }
  respondJSON(w, 200, *request);
}

Task<void> RequestHandler::GetMyRequests(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  // Paging has no failure to handle: bad values have already been replaced by the defaults, so the
  // call below gets a limit of 1 to 100 and an offset of at least 0.
  Pagination page = parsePagination(r);
  auto requests =
      co_await requestService.GetUserRequests(r.Ctx(), *userID, page.Limit, page.Offset);
  if (!requests) {
    respondError(w, 500, "failed to get requests");
    co_return;
  }
  respondJSON(w, 200, *requests);
}

Task<void> RequestHandler::FindNearbyRequests(http::ResponseWriter& w, http::Request& r) {
  const std::string latText = r.QueryValue("lat");
  const std::string lonText = r.QueryValue("lon");
  const std::string radiusText = r.QueryValue("radius");
  // An absent parameter and an empty one such as "lat=" are treated alike. This test comes first
  // so that they get the "required" message and not "invalid latitude".
  if (latText.empty() || lonText.empty()) {
    respondError(w, 400, "lat and lon are required");
    co_return;
  }
  // Latitude is parsed before longitude, so when both are malformed the client hears only about
  // the latitude.
  std::optional<double> lat = parseFloat64(latText);
  if (!lat) {
    respondError(w, 400, "invalid latitude");
    co_return;
  }
  std::optional<double> lon = parseFloat64(lonText);
  if (!lon) {
    respondError(w, 400, "invalid longitude");
    co_return;
  }
  double radius = defaultRadiusMeters;
  // For example, radius=750 searches with 750, no radius searches with 5000, and radius=abc gets a
  // 400.
  if (!radiusText.empty()) {
    std::optional<double> given = parseFloat64(radiusText);
    if (!given) {
      respondError(w, 400, "invalid radius");
      co_return;
    }
    radius = *given;
  }
  Pagination page = parsePagination(r);
  auto requests = co_await requestService.FindNearbyRequests(
      r.Ctx(), *lat, *lon, radius, searchStatuses(), page.Limit, page.Offset);
  if (!requests) {
    respondSearchError(w, requests.error());
    co_return;
  }
  respondJSON(w, 200, *requests);
}

Task<void> RequestHandler::FindRequestsInBounds(http::ResponseWriter& w, http::Request& r) {
  // This order carries through the whole handler: corners[i] is the value of names[i], and the
  // service call takes the corners in the same sequence. Longitude comes before latitude here,
  // while the nearby search passes latitude first, so reordering the names would swap the
  // coordinates without any compile error.
  static constexpr std::string_view names[] = {"min_lon", "min_lat", "max_lon", "max_lat"};
  std::string texts[4];
  // All four texts are checked for presence before one is parsed. A request with min_lon=abc and
  // no max_lat is therefore told about the missing parameter, not the malformed one.
  for (int i = 0; i < 4; ++i) {
    texts[i] = r.QueryValue(names[i]);
    if (texts[i].empty()) {
      respondError(w, 400, "min_lon, min_lat, max_lon, max_lat are required");
      co_return;
    }
  }
  double corners[4];
  for (int i = 0; i < 4; ++i) {
    std::optional<double> value = parseFloat64(texts[i]);
    if (!value) {
      // Names the first parameter that fails, for example "invalid min_lat".
      respondError(w, 400, "invalid " + std::string(names[i]));
      co_return;
    }
    corners[i] = *value;
  }
  // Unlike the nearby search, this one reads no limit or offset; the corners and the statuses are
  // all that narrows it.
  auto requests = co_await requestService.FindRequestsInBounds(
      r.Ctx(), searchStatuses(), corners[0], corners[1], corners[2], corners[3]);
  if (!requests) {
    respondSearchError(w, requests.error());
    co_return;
  }
  respondJSON(w, 200, *requests);
}

Task<void> RequestHandler::ListRequestTypes(http::ResponseWriter& w, http::Request& r) {
  auto types = co_await requestService.ListRequestTypes(r.Ctx());
  if (!types) {
    respondError(w, 500, "failed to get request types");
    co_return;
  }
  respondJSON(w, 200, *types);
}

Task<void> RequestHandler::CreateVolunteerResponse(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  // The path is checked before the body is read, so a malformed identifier is refused without
  // decoding anything.
  auto requestID = requirePathID(w, r, "id", "invalid request id");
  if (!requestID) {
    co_return;
  }
  CreateVolunteerResponseBody body;
  if (!co_await decodeBody(w, r, body)) {
    co_return;
  }
  auto response =
      co_await requestService.CreateVolunteerResponse(r.Ctx(), *requestID, *userID, body.Message);
  if (!response) {
    respondError(w, 400, response.error().message());
    co_return;
  }
  respondJSON(w, 201, *response);
}

Task<void> RequestHandler::GetRequestResponses(http::ResponseWriter& w, http::Request& r) {
  auto requestID = requirePathID(w, r, "id", "invalid request id");
  if (!requestID) {
    co_return;
  }
  // Only the request's identifier goes to the service; the caller's is neither read nor passed.
  auto responses = co_await requestService.GetRequestResponses(r.Ctx(), *requestID);
  if (!responses) {
    respondError(w, 500, "failed to get responses");
    co_return;
  }
  respondJSON(w, 200, *responses);
}

Task<void> RequestHandler::AcceptVolunteerResponseHandler(http::ResponseWriter& w,
                                                          http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  // The response names its request: the {id} segment is not read.
  auto responseID = requirePathID(w, r, "response_id", "invalid response id");
  if (!responseID) {
    co_return;
  }
  // The caller's ID goes along with the response's, so the service knows who is accepting.
  auto result = co_await requestService.AcceptVolunteerResponse(r.Ctx(), *responseID, *userID);
  if (!result) {
    respondError(w, 400, result.error().message());
    co_return;
  }
  // There are two ways to fail: the call itself returns an error, or it completes and reports
  // Success as false with a message. Both give a 400, and the identifiers below are sent only
  // after both tests pass.
  if (!result->Success) {
    respondError(w, 400, result->Message);
    co_return;
  }
  respondJSON(w, 200,
              json::Object{{"success", true},
                           {"message", result->Message},
                           {"request_id", result->RequestID},
                           {"volunteer_id", result->VolunteerID}});
}

Task<void> RequestHandler::CompleteRequestWithRatingHandler(http::ResponseWriter& w,
                                                            http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  auto requestID = requirePathID(w, r, "id", "invalid request id");
  if (!requestID) {
    co_return;
  }
  CompleteRequestBody body;
  if (!co_await decodeBody(w, r, body)) {
    co_return;
  }
  auto result = co_await requestService.CompleteRequestWithRating(r.Ctx(), *requestID, *userID,
                                                                  body.Rating, body.Comment);
  if (!result) {
    respondError(w, 400, result.error().message());
    co_return;
  }
  // As with acceptance, a completed call can still carry a refusal, so this test must come before
  // RatingID is used in the answer.
  if (!result->Success) {
    respondError(w, 400, result->Message);
    co_return;
  }
  respondJSON(
      w, 200,
      json::Object{
          {"success", true}, {"message", result->Message}, {"rating_id", result->RatingID}});
}

Task<void> RequestHandler::GetPendingModerationRequests(http::ResponseWriter& w, http::Request& r) {
  // The pending list takes nothing but paging, as it is not tied to the caller; the moderated list
  // below also passes the caller's ID.
  Pagination page = parsePagination(r);
  auto requests =
      co_await requestService.GetPendingModerationRequests(r.Ctx(), page.Limit, page.Offset);
  if (!requests) {
    respondError(w, 500, "failed to get pending requests");
    co_return;
  }
  respondJSON(w, 200, *requests);
}

Task<void> RequestHandler::GetMyModeratedRequests(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  Pagination page = parsePagination(r);
  auto requests =
      co_await requestService.GetModeratedRequests(r.Ctx(), *userID, page.Limit, page.Offset);
  if (!requests) {
    respondError(w, 500, "failed to get moderated requests");
    co_return;
  }
  respondJSON(w, 200, *requests);
}

Task<void> RequestHandler::ApproveRequest(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  auto requestID = requirePathID(w, r, "id", "invalid request id");
  if (!requestID) {
    co_return;
  }
  // A body is required even though the comment is optional: {} will do.
  ApproveRequestBody body;
  if (!co_await decodeBody(w, r, body)) {
    co_return;
  }
  // The comment is passed on still optional, so the service can tell {} from a body with an empty
  // comment.
  auto approved =
      co_await requestService.ApproveRequest(r.Ctx(), *requestID, *userID, body.Comment);
  if (!approved) {
    respondError(w, 400, approved.error().message());
    co_return;
  }
  // The answer is a fixed status; nothing the service returned is sent back.
  respondJSON(w, 200, json::Object{{"status", std::string("approved")}});
}

Task<void> RequestHandler::RejectRequest(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  auto requestID = requirePathID(w, r, "id", "invalid request id");
  if (!requestID) {
    co_return;
  }
  RejectRequestBody body;
  if (!co_await decodeBody(w, r, body)) {
    co_return;
  }
  // The caller's ID is passed as the one rejecting, next to the comment from the body.
  auto rejected = co_await requestService.RejectRequest(r.Ctx(), *requestID, *userID, body.Comment);
  if (!rejected) {
    respondError(w, 400, rejected.error().message());
    co_return;
  }
  respondJSON(w, 200, json::Object{{"status", std::string("rejected")}});
}

}  // namespace kestrova::handlers
