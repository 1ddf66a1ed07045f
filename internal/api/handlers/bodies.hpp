// The request bodies the handlers decode themselves; the others are the
// services' input records (RegisterRequest, LoginRequest, CreateRequestInput,
// UpdateProfileInput).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "internal/platform/record.hpp"

namespace kestrova::handlers {

// Fields() ties each member to its JSON name, here RefreshToken to "refresh_token"; the C++ name
// can change without touching what clients send.
struct refreshRequest {
  std::string RefreshToken;

  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(refreshRequest, RefreshToken, "refresh_token")};
  }
};

// Absent members read as 0, which the service refuses.
struct updateLocationRequest {
  double Latitude = 0;
  double Longitude = 0;

  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(updateLocationRequest, Latitude, "latitude"),
                      KESTROVA_FIELD(updateLocationRequest, Longitude, "longitude")};
  }
};

struct CreateVolunteerResponseBody {
  std::string Message;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(CreateVolunteerResponseBody, Message, "message")};
  }
};

struct ApproveRequestBody {
  // Optional, so a body without a comment stays distinct from one with an empty comment, and the
  // service receives that difference.
  std::optional<std::string> Comment;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(ApproveRequestBody, Comment, "comment")};
  }
};

struct RejectRequestBody {
  // A plain string, unlike the approval's comment: the service gets text in every case, with no
  // separate state for an absent one.
  std::string Comment;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(RejectRequestBody, Comment, "comment")};
  }
};

struct CompleteRequestBody {
  // Starts at 0, so a body that leaves the rating out hands the service 0.
  std::int32_t Rating = 0;
  std::optional<std::string> Comment;
  static constexpr auto Fields() {
    return std::tuple{KESTROVA_FIELD(CompleteRequestBody, Rating, "rating"),
                      KESTROVA_FIELD(CompleteRequestBody, Comment, "comment")};
  }
};

}  // namespace kestrova::handlers
