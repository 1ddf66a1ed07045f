// The rows of an account's export (queries/export.sql): every column of the
// account's own rows, in the JSON forms every other answer uses, and never a
// password hash or a refresh token.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/database/models.hpp"
#include "internal/database/types.hpp"
#include "internal/platform/record.hpp"

namespace kestrova::database {

// The account row without its password hash.
struct ExportUserRow {
  std::int64_t ID = 0;
  std::string Email;
  NullText Phone;
  std::string FirstName;
  std::string LastName;
  NullText AvatarUrl;
  NullFloat8 Latitude;
  NullFloat8 Longitude;
  NullText Address;
  NullText City;
  Numeric VolunteerRating;
  NullInt4 CompletedRequestsCount;
  NullBool IsVerified;
  NullBool IsBlocked;
  NullBool EmailVerified;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  Timestamp LastLoginAt;
  Timestamp DeletedAt;

  static constexpr auto Fields() {
    using R = ExportUserRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, Email, "email"),
                      KESTROVA_FIELD(R, Phone, "phone"),
                      KESTROVA_FIELD(R, FirstName, "first_name"),
                      KESTROVA_FIELD(R, LastName, "last_name"),
                      KESTROVA_FIELD(R, AvatarUrl, "avatar_url"),
                      KESTROVA_FIELD(R, Latitude, "latitude"),
                      KESTROVA_FIELD(R, Longitude, "longitude"),
                      KESTROVA_FIELD(R, Address, "address"),
                      KESTROVA_FIELD(R, City, "city"),
                      KESTROVA_FIELD(R, VolunteerRating, "volunteer_rating"),
                      KESTROVA_FIELD(R, CompletedRequestsCount, "completed_requests_count"),
                      KESTROVA_FIELD(R, IsVerified, "is_verified"),
                      KESTROVA_FIELD(R, IsBlocked, "is_blocked"),
                      KESTROVA_FIELD(R, EmailVerified, "email_verified"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at"),
                      KESTROVA_FIELD(R, UpdatedAt, "updated_at"),
                      KESTROVA_FIELD(R, LastLoginAt, "last_login_at"),
                      KESTROVA_FIELD(R, DeletedAt, "deleted_at")};
  }
};

// Every column of one of the account's requests.
struct ExportRequestRow {
  std::int64_t ID = 0;
  std::int64_t RequesterID = 0;
  std::int64_t RequestTypeID = 0;
  std::string Title;
  std::string Description;
  NullFloat8 Latitude;
  NullFloat8 Longitude;
  std::string Address;
  NullText City;
  Timestamp DesiredCompletionDate;
  NullText Urgency;
  NullText ContactPhone;
  NullText ContactNotes;
  NullRequestStatus Status;
  NullInt8 AssignedVolunteerID;
  NullInt8 ModeratedBy;
  Timestamp ModeratedAt;
  NullText ModerationComment;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  Timestamp DeletedAt;
  Timestamp CompletedAt;

  static constexpr auto Fields() {
    using R = ExportRequestRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, RequesterID, "requester_id"),
                      KESTROVA_FIELD(R, RequestTypeID, "request_type_id"),
                      KESTROVA_FIELD(R, Title, "title"),
                      KESTROVA_FIELD(R, Description, "description"),
                      KESTROVA_FIELD(R, Latitude, "latitude"),
                      KESTROVA_FIELD(R, Longitude, "longitude"),
                      KESTROVA_FIELD(R, Address, "address"),
                      KESTROVA_FIELD(R, City, "city"),
                      KESTROVA_FIELD(R, DesiredCompletionDate, "desired_completion_date"),
                      KESTROVA_FIELD(R, Urgency, "urgency"),
                      KESTROVA_FIELD(R, ContactPhone, "contact_phone"),
                      KESTROVA_FIELD(R, ContactNotes, "contact_notes"),
                      KESTROVA_FIELD(R, Status, "status"),
                      KESTROVA_FIELD(R, AssignedVolunteerID, "assigned_volunteer_id"),
                      KESTROVA_FIELD(R, ModeratedBy, "moderated_by"),
                      KESTROVA_FIELD(R, ModeratedAt, "moderated_at"),
                      KESTROVA_FIELD(R, ModerationComment, "moderation_comment"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at"),
                      KESTROVA_FIELD(R, UpdatedAt, "updated_at"),
                      KESTROVA_FIELD(R, DeletedAt, "deleted_at"),
                      KESTROVA_FIELD(R, CompletedAt, "completed_at")};
  }
};

// A response to one of the account's requests: of the volunteer, only what
// their public profile shows of them by name.
struct ExportRequestResponseRow {
  std::int64_t RequestID = 0;
  std::int64_t ID = 0;
  NullResponseStatus Status;
  std::int64_t VolunteerID = 0;
  std::string VolunteerFirstName;
  std::string VolunteerLastName;

  static constexpr auto Fields() {
    using R = ExportRequestResponseRow;
    return std::tuple{KESTROVA_FIELD(R, RequestID, "request_id"),
                      KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, Status, "status"),
                      KESTROVA_FIELD(R, VolunteerID, "volunteer_id"),
                      KESTROVA_FIELD(R, VolunteerFirstName, "volunteer_first_name"),
                      KESTROVA_FIELD(R, VolunteerLastName, "volunteer_last_name")};
  }
};

struct ExportRatingRow {
  std::int64_t ID = 0;
  std::int64_t RequestID = 0;
  std::int64_t RaterID = 0;
  std::int64_t VolunteerID = 0;
  std::int32_t Rating = 0;
  NullText Comment;
  Timestamp CreatedAt;

  static constexpr auto Fields() {
    using R = ExportRatingRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, RequestID, "request_id"),
                      KESTROVA_FIELD(R, RaterID, "rater_id"),
                      KESTROVA_FIELD(R, VolunteerID, "volunteer_id"),
                      KESTROVA_FIELD(R, Rating, "rating"),
                      KESTROVA_FIELD(R, Comment, "comment"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at")};
  }
};

// A stored refresh token, without the token.
struct ExportSessionRow {
  std::int64_t ID = 0;
  Timestamp CreatedAt;
  Timestamp ExpiresAt;
  NullText UserAgent;
  Inet IpAddress;
  NullBool Revoked;

  static constexpr auto Fields() {
    using R = ExportSessionRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at"),
                      KESTROVA_FIELD(R, ExpiresAt, "expires_at"),
                      KESTROVA_FIELD(R, UserAgent, "user_agent"),
                      KESTROVA_FIELD(R, IpAddress, "ip_address"),
                      KESTROVA_FIELD(R, Revoked, "revoked")};
  }
};

}  // namespace kestrova::database
