// Help requests, volunteer responses and request types as domain operations.
// The service checks only the required fields of a new request, the comment
// of a rejection and the range of a rating; every other rule of a request's
// life is the store's (its statements and stored routines), whose outcome
// comes back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/record.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/request_repository.hpp"
#include "internal/service/change_signal.hpp"

namespace kestrova::service {

// A new help request; also the JSON body of the creation endpoint.
struct CreateRequestInput {
  std::int64_t RequesterID = 0;
  std::int64_t RequestTypeID = 0;
  std::string Title;
  std::string Description;
  double Latitude = 0;
  double Longitude = 0;
  std::string Address;
  std::string City;
  // An RFC 3339 date-time or a plain "YYYY-MM-DD"; absent or empty for none.
  std::optional<std::string> DesiredCompletionDate;
  std::string Urgency;
  std::string ContactPhone;
  std::string ContactNotes;

  static constexpr auto Fields() {
    using R = CreateRequestInput;
    return std::tuple{KESTROVA_FIELD(R, RequesterID, "requester_id"),
                      KESTROVA_FIELD(R, RequestTypeID, "request_type_id"),
                      KESTROVA_FIELD(R, Title, "title"),
                      KESTROVA_FIELD(R, Description, "description"),
                      KESTROVA_FIELD(R, Latitude, "latitude"),
                      KESTROVA_FIELD(R, Longitude, "longitude"),
                      KESTROVA_FIELD(R, Address, "address"),
                      KESTROVA_FIELD_OMITEMPTY(R, City, "city"),
                      KESTROVA_FIELD_OMITEMPTY(R, DesiredCompletionDate, "desired_completion_date"),
                      KESTROVA_FIELD(R, Urgency, "urgency"),
                      KESTROVA_FIELD_OMITEMPTY(R, ContactPhone, "contact_phone"),
                      KESTROVA_FIELD_OMITEMPTY(R, ContactNotes, "contact_notes")};
  }
};

class RequestService {
 public:
  explicit RequestService(repository::RequestRepository& requestRepo) : requestRepo(requestRepo) {}

  // Told after every write, whatever its outcome (a failure may still have
  // committed), so that the instance's event streams hear of it at once.
  void SignalChangesTo(ChangeSignal* signal) { changes_ = signal; }

  // Checks title, description and location in this order, then the desired
  // completion date, before anything reaches the store.
  Task<Result<database::CreateRequestRow>> CreateRequest(Context& ctx,
                                                         const CreateRequestInput& input);
  Task<Result<database::GetRequestByIDRow>> GetRequest(Context& ctx, std::int64_t id);
  Task<Result<std::vector<database::GetRequestsByRequesterRow>>> GetUserRequests(
      Context& ctx, std::int64_t userID, std::int32_t limit, std::int32_t offset);

  // The searches check nothing: every value reaches the store as given.
  Task<Result<std::vector<database::FindRequestsNearbyRow>>> FindNearbyRequests(
      Context& ctx, double lat, double lon, double radiusMeters,
      const std::vector<database::RequestStatus>& statuses, std::int32_t limit,
      std::int32_t offset);
  Task<Result<std::vector<database::FindRequestsInBoundsRow>>> FindRequestsInBounds(
      Context& ctx, const std::vector<database::RequestStatus>& statuses, double minLon,
      double minLat, double maxLon, double maxLat);

  // A second response of the same volunteer fails with the no-rows error.
  Task<Result<database::VolunteerResponse>> CreateVolunteerResponse(Context& ctx,
                                                                    std::int64_t requestID,
                                                                    std::int64_t volunteerID,
                                                                    const std::string& message);
  Task<Result<std::vector<database::GetResponsesByRequestRow>>> GetRequestResponses(
      Context& ctx, std::int64_t requestID);
  Task<Result<std::vector<database::RequestType>>> ListRequestTypes(Context& ctx);

  Task<Result<std::vector<database::GetPendingModerationRequestsRow>>> GetPendingModerationRequests(
      Context& ctx, std::int32_t limit, std::int32_t offset);
  // No comment and an empty one both store a null comment. A request that is
  // not pending stays as it is, and that is no error.
  Task<Status> ApproveRequest(Context& ctx, std::int64_t requestID, std::int64_t moderatorID,
                              const std::optional<std::string>& comment);
  // Fails with "rejection comment is required" for an empty comment.
  Task<Status> RejectRequest(Context& ctx, std::int64_t requestID, std::int64_t moderatorID,
                             const std::string& comment);
  Task<Result<std::vector<database::GetModeratedRequestsRow>>> GetModeratedRequests(
      Context& ctx, std::int64_t moderatorID, std::int32_t limit, std::int32_t offset);

  // A refusal of the stored routines is a row with Success false, not an error.
  Task<Result<database::CallAcceptVolunteerResponseRow>> AcceptVolunteerResponse(
      Context& ctx, std::int64_t responseID, std::int64_t requesterID);
  // Fails with "rating must be between 1 and 5" outside 1..5; a present comment,
  // also an empty one, is stored as text.
  Task<Result<database::CallCompleteRequestWithRatingRow>> CompleteRequestWithRating(
      Context& ctx, std::int64_t requestID, std::int64_t requesterID, std::int32_t rating,
      const std::optional<std::string>& comment);

 private:
  template <class T>
  T written(T result) {
    if (changes_ != nullptr) {
      changes_->Changed();
    }
    return result;
  }

  repository::RequestRepository& requestRepo;
  ChangeSignal* changes_ = nullptr;
};

RequestService NewRequestService(repository::RequestRepository& requestRepo);

}  // namespace kestrova::service
