// The help-request endpoints: creating, reading and searching requests, the
// request types, volunteer responses, acceptance, completion and moderation.
// Each handler reads the caller, path identifiers and body in this order,
// makes one call of the request service and answers with JSON.
#pragma once

#include "internal/platform/http/handler.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/request_service.hpp"

namespace kestrova::handlers {

class RequestHandler {
 public:
  explicit RequestHandler(service::RequestService& requestService)
      : requestService(requestService) {}

  // POST /requests
  Task<void> CreateRequest(http::ResponseWriter& w, http::Request& r);
  // GET /requests/{id}
  Task<void> GetRequest(http::ResponseWriter& w, http::Request& r);
  // GET /requests/my
  Task<void> GetMyRequests(http::ResponseWriter& w, http::Request& r);
  // GET /requests/nearby?lat=&lon=[&radius=][&limit=&offset=]
  Task<void> FindNearbyRequests(http::ResponseWriter& w, http::Request& r);
  // GET /requests/bounds?min_lon=&min_lat=&max_lon=&max_lat=
  Task<void> FindRequestsInBounds(http::ResponseWriter& w, http::Request& r);
  // GET /request-types
  Task<void> ListRequestTypes(http::ResponseWriter& w, http::Request& r);

  // POST /requests/{id}/responses
  Task<void> CreateVolunteerResponse(http::ResponseWriter& w, http::Request& r);
  // GET /requests/{id}/responses
  Task<void> GetRequestResponses(http::ResponseWriter& w, http::Request& r);
  // POST /requests/{id}/responses/{response_id}/accept
  Task<void> AcceptVolunteerResponseHandler(http::ResponseWriter& w, http::Request& r);
  // POST /requests/{id}/complete
  Task<void> CompleteRequestWithRatingHandler(http::ResponseWriter& w, http::Request& r);

  // GET /moderation/requests/pending
  Task<void> GetPendingModerationRequests(http::ResponseWriter& w, http::Request& r);
  // GET /moderation/requests/my
  Task<void> GetMyModeratedRequests(http::ResponseWriter& w, http::Request& r);
  // POST /moderation/requests/{id}/approve
  Task<void> ApproveRequest(http::ResponseWriter& w, http::Request& r);
  // POST /moderation/requests/{id}/reject
  Task<void> RejectRequest(http::ResponseWriter& w, http::Request& r);

 private:
  service::RequestService& requestService;
};

RequestHandler NewRequestHandler(service::RequestService& requestService);

}  // namespace kestrova::handlers
