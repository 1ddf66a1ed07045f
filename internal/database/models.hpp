// The records the statements exchange with the database: one parameter record
// per statement with more than one parameter (fields in $-order) and one row
// record per result shape (fields in column order). Each record describes its
// fields once; the key is the column name (or its alias), which is also the
// JSON key of the records sent to clients.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/database/types.hpp"
#include "internal/platform/record.hpp"

namespace kestrova::database {

// ---------------------------------------------------------------------------
// Accounts: parameters

struct CreateUserParams {
  // Order matters here: the nth entry of Fields() belongs to $n, so Email is $1 and City is $9.
  // FirstName and LastName have the same type, so swapping their entries would compile and send
  // each in the other's place.
  std::string Email;
  NullText Phone;
  std::string PasswordHash;
  std::string FirstName;
  std::string LastName;
  double StMakepoint = 0;    // longitude
  double StMakepoint_2 = 0;  // latitude
  NullText Address;
  NullText City;

  // The entries are listed by hand: a new member that is missing from this tuple still compiles,
  // but the record does not describe it, so it takes no part in the exchange with the database.
  static constexpr auto Fields() {
    using R = CreateUserParams;
    return std::tuple{KESTROVA_FIELD(R, Email, "email"),
                      KESTROVA_FIELD(R, Phone, "phone"),
                      KESTROVA_FIELD(R, PasswordHash, "password_hash"),
                      KESTROVA_FIELD(R, FirstName, "first_name"),
                      KESTROVA_FIELD(R, LastName, "last_name"),
                      KESTROVA_FIELD(R, StMakepoint, "st_makepoint"),
                      KESTROVA_FIELD(R, StMakepoint_2, "st_makepoint_2"),
                      KESTROVA_FIELD(R, Address, "address"),
                      KESTROVA_FIELD(R, City, "city")};
  }
};

// The row to change is named last, as $7, whereas UpdateUserLocationParams names it first. The six
// profile values can each be null, which differs from an empty string; UserID cannot.
struct UpdateUserProfileParams {
  NullText Phone;
  NullText FirstName;
  NullText LastName;
  NullText AvatarUrl;
  NullText Address;
  NullText City;
  std::int64_t UserID = 0;

  static constexpr auto Fields() {
    using R = UpdateUserProfileParams;
    return std::tuple{
        KESTROVA_FIELD(R, Phone, "phone"),        KESTROVA_FIELD(R, FirstName, "first_name"),
        KESTROVA_FIELD(R, LastName, "last_name"), KESTROVA_FIELD(R, AvatarUrl, "avatar_url"),
        KESTROVA_FIELD(R, Address, "address"),    KESTROVA_FIELD(R, City, "city"),
        KESTROVA_FIELD(R, UserID, "user_id")};
  }
};

// ID is the user's and comes first, so the coordinates are $2 and $3, not $6 and $7 as in
// CreateUserParams. Address and City can be null but the coordinates cannot: the record always
// carries a position, 0, 0 if nothing was set.
struct UpdateUserLocationParams {
  std::int64_t ID = 0;
  double StMakepoint = 0;    // longitude
  double StMakepoint_2 = 0;  // latitude
  NullText Address;
  NullText City;

  static constexpr auto Fields() {
    using R = UpdateUserLocationParams;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"), KESTROVA_FIELD(R, StMakepoint, "st_makepoint"),
                      KESTROVA_FIELD(R, StMakepoint_2, "st_makepoint_2"),
                      KESTROVA_FIELD(R, Address, "address"), KESTROVA_FIELD(R, City, "city")};
  }
};

struct CreateRefreshTokenParams {
  std::int64_t UserID = 0;
  std::string Token;
  Timestamp ExpiresAt;
  NullText UserAgent;
  Inet IpAddress;
  NullInt8 RotatedFrom;  // the redeemed token this one replaces

  static constexpr auto Fields() {
    using R = CreateRefreshTokenParams;
    return std::tuple{
        KESTROVA_FIELD(R, UserID, "user_id"),       KESTROVA_FIELD(R, Token, "token"),
        KESTROVA_FIELD(R, ExpiresAt, "expires_at"), KESTROVA_FIELD(R, UserAgent, "user_agent"),
        KESTROVA_FIELD(R, IpAddress, "ip_address"), KESTROVA_FIELD(R, RotatedFrom, "rotated_from")};
  }
};

struct AssignRoleToUserParams {
  std::int64_t UserID = 0;
  std::int64_t RoleID = 0;
  NullInt8 AssignedBy;

  static constexpr auto Fields() {
    using R = AssignRoleToUserParams;
    return std::tuple{KESTROVA_FIELD(R, UserID, "user_id"), KESTROVA_FIELD(R, RoleID, "role_id"),
                      KESTROVA_FIELD(R, AssignedBy, "assigned_by")};
  }
};

// ---------------------------------------------------------------------------
// Accounts: rows

// A spent refresh token presented again: its user and how many of the
// tokens that succeeded it were still unrevoked.
struct RevokeReplayedRefreshTokenRow {
  std::int64_t UserID = 0;
  std::int64_t Revoked = 0;

  static constexpr auto Fields() {
    using R = RevokeReplayedRefreshTokenRow;
    return std::tuple{KESTROVA_FIELD(R, UserID, "user_id"), KESTROVA_FIELD(R, Revoked, "revoked")};
  }
};

// The whole user row, password hash included; never sent to clients.
// CreateUser, GetUserByEmail and GetUserByID all return this layout.
struct UserRow {
  // One type stands behind three aliases, so the three statements must return the same twenty
  // columns in this order. A column added for one of them has to be added to all three and to
  // Fields(), or the values no longer line up with their members.
  std::int64_t ID = 0;
  std::string Email;
  NullText Phone;
  std::string PasswordHash;
  std::string FirstName;
  std::string LastName;
  NullText AvatarUrl;
  // Reading reverses the order used for writing: latitude is column 8 and longitude column 9,
  // whereas CreateUserParams sends longitude first. Both can be null here, so a missing position
  // can be told from 0, 0.
  NullFloat8 Latitude;
  NullFloat8 Longitude;
  NullText Address;
  NullText City;
  Numeric VolunteerRating;
  NullInt4 CompletedRequestsCount;
  // These flags have three states. A null is neither true nor false, so code that tests one has to
  // decide what an unset flag means.
  NullBool IsVerified;
  NullBool IsBlocked;
  NullBool EmailVerified;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  Timestamp LastLoginAt;
  Timestamp DeletedAt;

  static constexpr auto Fields() {
    using R = UserRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, Email, "email"),
                      KESTROVA_FIELD(R, Phone, "phone"),
                      KESTROVA_FIELD(R, PasswordHash, "password_hash"),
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
using CreateUserRow = UserRow;
using GetUserByEmailRow = UserRow;
using GetUserByIDRow = UserRow;

// The public profile: the user row without the password hash and deletion mark.
struct GetUserProfileRow {
  // Being a type of its own, it has no member that could hold the hash. Eighteen of the twenty
  // columns of UserRow remain, in the same relative order. Changes to UserRow do not carry over,
  // and a field added to Fields() here also becomes part of what clients see.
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

  static constexpr auto Fields() {
    using R = GetUserProfileRow;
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
                      KESTROVA_FIELD(R, LastLoginAt, "last_login_at")};
  }
};

// A stored refresh token; never sent to clients.
struct RefreshToken {
  // Returned by CreateRefreshToken, GetRefreshToken and RedeemRefreshToken alike, so all three
  // must produce these nine columns in this order. ID is what RevokeRefreshToken takes, while the
  // get and redeem operations start from the token text.
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::string Token;
  Timestamp ExpiresAt;
  NullText UserAgent;
  Inet IpAddress;
  // Can be null as well as false, so a test for an unrevoked token has to settle both cases.
  NullBool Revoked;
  Timestamp RevokedAt;
  Timestamp CreatedAt;

  static constexpr auto Fields() {
    using R = RefreshToken;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, UserID, "user_id"),
                      KESTROVA_FIELD(R, Token, "token"),
                      KESTROVA_FIELD(R, ExpiresAt, "expires_at"),
                      KESTROVA_FIELD(R, UserAgent, "user_agent"),
                      KESTROVA_FIELD(R, IpAddress, "ip_address"),
                      KESTROVA_FIELD(R, Revoked, "revoked"),
                      KESTROVA_FIELD(R, RevokedAt, "revoked_at"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at")};
  }
};

// Serves both the lookup of one role by name and the list of a user's roles. The ID is the value
// AssignRoleToUserParams expects as RoleID, so a role known only by name is looked up first.
struct Role {
  std::int64_t ID = 0;
  std::string Name;
  NullText Description;
  Timestamp CreatedAt;

  static constexpr auto Fields() {
    using R = Role;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"), KESTROVA_FIELD(R, Name, "name"),
                      KESTROVA_FIELD(R, Description, "description"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at")};
  }
};

// The stored link between a user and a role. ID numbers the link itself and must not be mistaken
// for UserID or RoleID, which have the same type.
struct UserRole {
  std::int64_t ID = 0;
  std::int64_t UserID = 0;
  std::int64_t RoleID = 0;
  Timestamp AssignedAt;
  NullInt8 AssignedBy;

  static constexpr auto Fields() {
    using R = UserRole;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"), KESTROVA_FIELD(R, UserID, "user_id"),
                      KESTROVA_FIELD(R, RoleID, "role_id"),
                      KESTROVA_FIELD(R, AssignedAt, "assigned_at"),
                      KESTROVA_FIELD(R, AssignedBy, "assigned_by")};
  }
};

// Carries no ID and no role, so a caller sees which permissions a user has but not which role
// grants them.
struct GetUserPermissionsRow {
  std::string Name;
  std::string Resource;
  std::string Action;
  NullText Description;

  static constexpr auto Fields() {
    using R = GetUserPermissionsRow;
    return std::tuple{KESTROVA_FIELD(R, Name, "name"), KESTROVA_FIELD(R, Resource, "resource"),
                      KESTROVA_FIELD(R, Action, "action"),
                      KESTROVA_FIELD(R, Description, "description")};
  }
};

// Who holds which role, for the operators' listing; never sent to clients.
struct ListRoleAssignmentsRow {
  std::string Email;
  std::string Role;

  static constexpr auto Fields() {
    using R = ListRoleAssignmentsRow;
    return std::tuple{KESTROVA_FIELD(R, Email, "email"), KESTROVA_FIELD(R, Role, "role")};
  }
};

// ---------------------------------------------------------------------------
// Requests: parameters

struct CreateRequestParams {
  // Twelve values, $1 to $12. The status is not among them, so a caller cannot choose it here; it
  // comes back in CreateRequestRow together with the ID.
  std::int64_t RequesterID = 0;
  std::int64_t RequestTypeID = 0;
  std::string Title;
  std::string Description;
  double StMakepoint = 0;    // longitude
  double StMakepoint_2 = 0;  // latitude
  // A plain string, unlike a user's address, which is a NullText: with no address given, an empty
  // string is sent and not NULL.
  std::string Address;
  NullText City;
  Timestamp DesiredCompletionDate;
  NullText Urgency;
  NullText ContactPhone;
  NullText ContactNotes;

  static constexpr auto Fields() {
    using R = CreateRequestParams;
    return std::tuple{KESTROVA_FIELD(R, RequesterID, "requester_id"),
                      KESTROVA_FIELD(R, RequestTypeID, "request_type_id"),
                      KESTROVA_FIELD(R, Title, "title"),
                      KESTROVA_FIELD(R, Description, "description"),
                      KESTROVA_FIELD(R, StMakepoint, "st_makepoint"),
                      KESTROVA_FIELD(R, StMakepoint_2, "st_makepoint_2"),
                      KESTROVA_FIELD(R, Address, "address"),
                      KESTROVA_FIELD(R, City, "city"),
                      KESTROVA_FIELD(R, DesiredCompletionDate, "desired_completion_date"),
                      KESTROVA_FIELD(R, Urgency, "urgency"),
                      KESTROVA_FIELD(R, ContactPhone, "contact_phone"),
                      KESTROVA_FIELD(R, ContactNotes, "contact_notes")};
  }
};

// Limit and Offset page through one requester's rows: at 20 rows a page, the third page has Limit
// 20 and Offset 40. The record sets no page size of its own, and a Limit left at 0 is sent as 0,
// which in SQL asks for no rows.
struct GetRequestsByRequesterParams {
  std::int64_t RequesterID = 0;
  std::int32_t Limit = 0;
  std::int32_t Offset = 0;

  static constexpr auto Fields() {
    using R = GetRequestsByRequesterParams;
    return std::tuple{KESTROVA_FIELD(R, RequesterID, "requester_id"),
                      KESTROVA_FIELD(R, Limit, "limit"), KESTROVA_FIELD(R, Offset, "offset")};
  }
};

// The status list sits between the centre and the radius because it is $3; the position is $1 and
// $2, and the radius $4. Longitude and latitude are both doubles, so swapping them compiles and
// searches around a different place.
struct FindRequestsNearbyParams {
  double StMakepoint = 0;            // longitude of the centre
  double StMakepoint_2 = 0;          // latitude of the centre
  std::vector<std::string> Column3;  // statuses to include
  // A radius of 1500 means 1.5 kilometres. The unit matches DistanceMeters in the rows returned,
  // so the two can be compared directly.
  double StDwithin = 0;              // radius in metres
  std::int32_t Limit = 0;
  std::int32_t Offset = 0;

  static constexpr auto Fields() {
    using R = FindRequestsNearbyParams;
    return std::tuple{KESTROVA_FIELD(R, StMakepoint, "st_makepoint"),
                      KESTROVA_FIELD(R, StMakepoint_2, "st_makepoint_2"),
                      KESTROVA_FIELD(R, Column3, "column_3"),
                      KESTROVA_FIELD(R, StDwithin, "st_dwithin"),
                      KESTROVA_FIELD(R, Limit, "limit"),
                      KESTROVA_FIELD(R, Offset, "offset")};
  }
};

// The box is given as its south-west and then its north-east corner, x before y in each, as
// PostGIS's ST_MakeEnvelope takes them. Longitudes 10 to 12 and latitudes 50 to 51 become 10, 50,
// 12, 51, not 10, 12, 50, 51. The record has no limit, so the box and the statuses are the
// caller's only means of narrowing the search.
struct FindRequestsInBoundsParams {
  std::vector<std::string> Column1;  // statuses to include
  double StMakeenvelope = 0;         // minimum longitude
  double StMakeenvelope_2 = 0;       // minimum latitude
  double StMakeenvelope_3 = 0;       // maximum longitude
  double StMakeenvelope_4 = 0;       // maximum latitude

  static constexpr auto Fields() {
    using R = FindRequestsInBoundsParams;
    return std::tuple{KESTROVA_FIELD(R, Column1, "column_1"),
                      KESTROVA_FIELD(R, StMakeenvelope, "st_makeenvelope"),
                      KESTROVA_FIELD(R, StMakeenvelope_2, "st_makeenvelope_2"),
                      KESTROVA_FIELD(R, StMakeenvelope_3, "st_makeenvelope_3"),
                      KESTROVA_FIELD(R, StMakeenvelope_4, "st_makeenvelope_4")};
  }
};

// Paging alone, with no filter: which requests count as pending is settled by the statement, not
// by the caller.
struct GetPendingModerationRequestsParams {
  std::int32_t Limit = 0;
  std::int32_t Offset = 0;

  static constexpr auto Fields() {
    using R = GetPendingModerationRequestsParams;
    return std::tuple{KESTROVA_FIELD(R, Limit, "limit"), KESTROVA_FIELD(R, Offset, "offset")};
  }
};

// ModeratedBy comes ahead of the paging pair, so Limit is $2 here and not $1 as in
// GetPendingModerationRequestsParams. It is nullable, and a zero in it is a value, not a null.
struct GetModeratedRequestsParams {
  NullInt8 ModeratedBy;
  std::int32_t Limit = 0;
  std::int32_t Offset = 0;

  static constexpr auto Fields() {
    using R = GetModeratedRequestsParams;
    return std::tuple{KESTROVA_FIELD(R, ModeratedBy, "moderated_by"),
                      KESTROVA_FIELD(R, Limit, "limit"), KESTROVA_FIELD(R, Offset, "offset")};
  }
};

// The moderation decision on one request; rejection takes the same record.
struct ApproveRequestParams {
  // ID is the request's; the moderator goes into ModeratedBy. That field is nullable, so the type
  // does not object to a decision without a moderator.
  std::int64_t ID = 0;
  NullInt8 ModeratedBy;
  NullText ModerationComment;

  static constexpr auto Fields() {
    using R = ApproveRequestParams;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"), KESTROVA_FIELD(R, ModeratedBy, "moderated_by"),
                      KESTROVA_FIELD(R, ModerationComment, "moderation_comment")};
  }
};
using RejectRequestParams = ApproveRequestParams;

// The status and the response times are left out and appear in the VolunteerResponse row that
// comes back, so this record has no way to ask for a response that is already accepted.
struct CreateVolunteerResponseParams {
  std::int64_t RequestID = 0;
  std::int64_t VolunteerID = 0;
  NullText Message;

  static constexpr auto Fields() {
    using R = CreateVolunteerResponseParams;
    return std::tuple{KESTROVA_FIELD(R, RequestID, "request_id"),
                      KESTROVA_FIELD(R, VolunteerID, "volunteer_id"),
                      KESTROVA_FIELD(R, Message, "message")};
  }
};

// The first ID names a response, not a request, and the second a requester. Both are 64-bit
// integers, so a mix-up compiles. The request's own ID is not sent; it comes back in the outcome
// row.
struct CallAcceptVolunteerResponseParams {
  std::int64_t PResponseID = 0;
  std::int64_t PRequesterID = 0;

  static constexpr auto Fields() {
    using R = CallAcceptVolunteerResponseParams;
    return std::tuple{KESTROVA_FIELD(R, PResponseID, "p_response_id"),
                      KESTROVA_FIELD(R, PRequesterID, "p_requester_id")};
  }
};

struct CallCompleteRequestWithRatingParams {
  std::int64_t PRequestID = 0;
  std::int64_t PRequesterID = 0;
  // The record puts no bounds on the rating: the value goes out as given, and the default 0 is
  // sent like any other.
  std::int32_t PRating = 0;
  NullText Comment;

  static constexpr auto Fields() {
    using R = CallCompleteRequestWithRatingParams;
    return std::tuple{KESTROVA_FIELD(R, PRequestID, "p_request_id"),
                      KESTROVA_FIELD(R, PRequesterID, "p_requester_id"),
                      KESTROVA_FIELD(R, PRating, "p_rating"),
                      KESTROVA_FIELD(R, Comment, "comment")};
  }
};

// ---------------------------------------------------------------------------
// Requests: rows

namespace detail {
// The eighteen columns every full request row starts with.
template <class R>
constexpr auto RequestFields() {
  // Works for any record that has members with these names; one that lacks a member fails to
  // compile. CreateRequestRow uses the list alone, while GetRequestsByRequesterRow and
  // GetRequestByIDRow append to it, so a change here changes the column order expected from all
  // three statements.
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
                    KESTROVA_FIELD(R, CreatedAt, "created_at"),
                    KESTROVA_FIELD(R, UpdatedAt, "updated_at"),
                    KESTROVA_FIELD(R, DeletedAt, "deleted_at")};
}

// The ten columns of a volunteer response.
template <class R>
constexpr auto VolunteerResponseFields() {
  // Shared by VolunteerResponse and GetResponsesByRequestRow, so an eleventh column would have to
  // be added to both structs and to the statements that fill them. Status uses a different type
  // here than in a request row, though the key is the same.
  return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                    KESTROVA_FIELD(R, RequestID, "request_id"),
                    KESTROVA_FIELD(R, VolunteerID, "volunteer_id"),
                    KESTROVA_FIELD(R, Status, "status"),
                    KESTROVA_FIELD(R, Message, "message"),
                    KESTROVA_FIELD(R, RespondedAt, "responded_at"),
                    KESTROVA_FIELD(R, AcceptedAt, "accepted_at"),
                    KESTROVA_FIELD(R, RejectedAt, "rejected_at"),
                    KESTROVA_FIELD(R, CreatedAt, "created_at"),
                    KESTROVA_FIELD(R, UpdatedAt, "updated_at")};
}
}  // namespace detail

// The stored request as the insert returns it. It has the request type only as an ID; the name and
// icon come with GetRequestsByRequesterRow and GetRequestByIDRow.
struct CreateRequestRow {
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
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  Timestamp DeletedAt;

  static constexpr auto Fields() { return detail::RequestFields<CreateRequestRow>(); }
};

// The eighteen shared columns are followed by two for the request type. The shared members are
// written out again because RequestFields supplies only their descriptions, not the members
// themselves.
struct GetRequestsByRequesterRow {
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
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  Timestamp DeletedAt;
  std::string RequestTypeName;
  NullText RequestTypeIcon;

  static constexpr auto Fields() {
    using R = GetRequestsByRequesterRow;
    // tuple_cat keeps the order of its arguments, so the name is column 19 and the icon column 20.
    // Putting the extra tuple first would shift every shared column by two.
    return std::tuple_cat(detail::RequestFields<R>(),
                          std::tuple{KESTROVA_FIELD(R, RequestTypeName, "request_type_name"),
                                     KESTROVA_FIELD(R, RequestTypeIcon, "request_type_icon")});
  }
};

// The fullest request row, twenty-six columns: the shared eighteen and eight more, from
// CompletedAt at 19 to AssignedVolunteerPhone at 26. It adds contact details of the requester and
// the assigned volunteer, which the map search rows leave out.
struct GetRequestByIDRow {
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
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  Timestamp DeletedAt;
  Timestamp CompletedAt;
  std::string RequestTypeName;
  NullText RequestTypeIcon;
  NullText RequesterName;
  NullText RequesterPhone;
  std::string RequesterEmail;
  NullText AssignedVolunteerName;
  NullText AssignedVolunteerPhone;

  static constexpr auto Fields() {
    using R = GetRequestByIDRow;
    return std::tuple_cat(
        detail::RequestFields<R>(),
        std::tuple{KESTROVA_FIELD(R, CompletedAt, "completed_at"),
                   KESTROVA_FIELD(R, RequestTypeName, "request_type_name"),
                   KESTROVA_FIELD(R, RequestTypeIcon, "request_type_icon"),
                   KESTROVA_FIELD(R, RequesterName, "requester_name"),
                   KESTROVA_FIELD(R, RequesterPhone, "requester_phone"),
                   KESTROVA_FIELD(R, RequesterEmail, "requester_email"),
                   KESTROVA_FIELD(R, AssignedVolunteerName, "assigned_volunteer_name"),
                   KESTROVA_FIELD(R, AssignedVolunteerPhone, "assigned_volunteer_phone")});
  }
};

// Fifteen columns in an order of their own: Status and CreatedAt come before the position, so
// RequestFields cannot be reused. There is no phone or email; a caller that needs them goes on to
// GetRequestByID with the ID.
struct FindRequestsNearbyRow {
  std::int64_t ID = 0;
  std::string Title;
  std::string Description;
  std::string Address;
  NullText City;
  NullText Urgency;
  NullRequestStatus Status;
  Timestamp CreatedAt;
  Timestamp DesiredCompletionDate;
  NullFloat8 Latitude;
  NullFloat8 Longitude;
  // Only this search returns a distance, as only it has a centre to measure from;
  // FindRequestsInBoundsRow has no such column.
  NullFloat8 DistanceMeters;
  std::string RequestTypeName;
  NullText RequestTypeIcon;
  NullText RequesterName;

  static constexpr auto Fields() {
    using R = FindRequestsNearbyRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, Title, "title"),
                      KESTROVA_FIELD(R, Description, "description"),
                      KESTROVA_FIELD(R, Address, "address"),
                      KESTROVA_FIELD(R, City, "city"),
                      KESTROVA_FIELD(R, Urgency, "urgency"),
                      KESTROVA_FIELD(R, Status, "status"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at"),
                      KESTROVA_FIELD(R, DesiredCompletionDate, "desired_completion_date"),
                      KESTROVA_FIELD(R, Latitude, "latitude"),
                      KESTROVA_FIELD(R, Longitude, "longitude"),
                      KESTROVA_FIELD(R, DistanceMeters, "distance_meters"),
                      KESTROVA_FIELD(R, RequestTypeName, "request_type_name"),
                      KESTROVA_FIELD(R, RequestTypeIcon, "request_type_icon"),
                      KESTROVA_FIELD(R, RequesterName, "requester_name")};
  }
};

// Nine columns, without description, address or requester. The icon comes before the type name
// here, the reverse of the other request rows, so entries copied from one of those would be in the
// wrong order.
struct FindRequestsInBoundsRow {
  std::int64_t ID = 0;
  std::string Title;
  NullText Urgency;
  NullRequestStatus Status;
  Timestamp CreatedAt;
  NullFloat8 Latitude;
  NullFloat8 Longitude;
  NullText RequestTypeIcon;
  std::string RequestTypeName;

  static constexpr auto Fields() {
    using R = FindRequestsInBoundsRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, Title, "title"),
                      KESTROVA_FIELD(R, Urgency, "urgency"),
                      KESTROVA_FIELD(R, Status, "status"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at"),
                      KESTROVA_FIELD(R, Latitude, "latitude"),
                      KESTROVA_FIELD(R, Longitude, "longitude"),
                      KESTROVA_FIELD(R, RequestTypeIcon, "request_type_icon"),
                      KESTROVA_FIELD(R, RequestTypeName, "request_type_name")};
  }
};

// Close to the shared block but not the same: AssignedVolunteerID and DeletedAt are missing, so
// RequestFields would not compile against it and the twenty-one entries are written out.
struct GetPendingModerationRequestsRow {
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
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string RequestTypeName;
  NullText RequestTypeIcon;
  NullText RequesterName;
  // The email comes before the phone here, while GetRequestByIDRow has the phone first.
  std::string RequesterEmail;
  NullText RequesterPhone;

  static constexpr auto Fields() {
    using R = GetPendingModerationRequestsRow;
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
                      KESTROVA_FIELD(R, CreatedAt, "created_at"),
                      KESTROVA_FIELD(R, UpdatedAt, "updated_at"),
                      KESTROVA_FIELD(R, RequestTypeName, "request_type_name"),
                      KESTROVA_FIELD(R, RequestTypeIcon, "request_type_icon"),
                      KESTROVA_FIELD(R, RequesterName, "requester_name"),
                      KESTROVA_FIELD(R, RequesterEmail, "requester_email"),
                      KESTROVA_FIELD(R, RequesterPhone, "requester_phone")};
  }
};

// Sixteen columns: the request in short form, without city, contact details or desired completion
// date, plus the moderation data. RequesterName and ModeratorName belong to separate roles, and
// both can be null.
struct GetModeratedRequestsRow {
  std::int64_t ID = 0;
  std::int64_t RequesterID = 0;
  std::int64_t RequestTypeID = 0;
  std::string Title;
  std::string Description;
  NullFloat8 Latitude;
  NullFloat8 Longitude;
  std::string Address;
  NullRequestStatus Status;
  NullInt8 ModeratedBy;
  Timestamp ModeratedAt;
  NullText ModerationComment;
  Timestamp CreatedAt;
  std::string RequestTypeName;
  NullText RequesterName;
  NullText ModeratorName;

  static constexpr auto Fields() {
    using R = GetModeratedRequestsRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, RequesterID, "requester_id"),
                      KESTROVA_FIELD(R, RequestTypeID, "request_type_id"),
                      KESTROVA_FIELD(R, Title, "title"),
                      KESTROVA_FIELD(R, Description, "description"),
                      KESTROVA_FIELD(R, Latitude, "latitude"),
                      KESTROVA_FIELD(R, Longitude, "longitude"),
                      KESTROVA_FIELD(R, Address, "address"),
                      KESTROVA_FIELD(R, Status, "status"),
                      KESTROVA_FIELD(R, ModeratedBy, "moderated_by"),
                      KESTROVA_FIELD(R, ModeratedAt, "moderated_at"),
                      KESTROVA_FIELD(R, ModerationComment, "moderation_comment"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at"),
                      KESTROVA_FIELD(R, RequestTypeName, "request_type_name"),
                      KESTROVA_FIELD(R, RequesterName, "requester_name"),
                      KESTROVA_FIELD(R, ModeratorName, "moderator_name")};
  }
};

// The ID is what CreateRequestParams expects as RequestTypeID. Name and icon reach the request
// rows under the keys request_type_name and request_type_icon, whereas here the keys are plain
// name and icon.
struct RequestType {
  std::int64_t ID = 0;
  std::string Name;
  NullText Description;
  NullText Icon;
  NullBool IsActive;
  Timestamp CreatedAt;

  static constexpr auto Fields() {
    using R = RequestType;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, Name, "name"),
                      KESTROVA_FIELD(R, Description, "description"),
                      KESTROVA_FIELD(R, Icon, "icon"),
                      KESTROVA_FIELD(R, IsActive, "is_active"),
                      KESTROVA_FIELD(R, CreatedAt, "created_at")};
  }
};

// Exactly the ten shared columns. It knows the volunteer only by ID; GetResponsesByRequestRow adds
// the name, rating and contact details.
struct VolunteerResponse {
  std::int64_t ID = 0;
  std::int64_t RequestID = 0;
  std::int64_t VolunteerID = 0;
  NullResponseStatus Status;
  NullText Message;
  Timestamp RespondedAt;
  Timestamp AcceptedAt;
  Timestamp RejectedAt;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;

  static constexpr auto Fields() { return detail::VolunteerResponseFields<VolunteerResponse>(); }
};

// Ten shared columns and six about the volunteer, sixteen in all. ID is still the response's, the
// value CallAcceptVolunteerResponseParams takes as PResponseID, so an entry picked from this list
// can be accepted without another lookup.
struct GetResponsesByRequestRow {
  std::int64_t ID = 0;
  std::int64_t RequestID = 0;
  std::int64_t VolunteerID = 0;
  NullResponseStatus Status;
  NullText Message;
  Timestamp RespondedAt;
  Timestamp AcceptedAt;
  Timestamp RejectedAt;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  NullText VolunteerName;
  NullText VolunteerAvatar;
  Numeric VolunteerRating;
  NullInt4 CompletedRequestsCount;
  std::string VolunteerEmail;
  NullText VolunteerPhone;

  static constexpr auto Fields() {
    using R = GetResponsesByRequestRow;
    return std::tuple_cat(
        detail::VolunteerResponseFields<R>(),
        std::tuple{KESTROVA_FIELD(R, VolunteerName, "volunteer_name"),
                   KESTROVA_FIELD(R, VolunteerAvatar, "volunteer_avatar"),
                   KESTROVA_FIELD(R, VolunteerRating, "volunteer_rating"),
                   KESTROVA_FIELD(R, CompletedRequestsCount, "completed_requests_count"),
                   KESTROVA_FIELD(R, VolunteerEmail, "volunteer_email"),
                   KESTROVA_FIELD(R, VolunteerPhone, "volunteer_phone")});
  }
};

// The outcome of accept_volunteer_response; a refusal has Success false.
struct CallAcceptVolunteerResponseRow {
  // With this default, a record that was never filled reads as a refusal and not as an acceptance.
  bool Success = false;
  std::string Message;
  std::int64_t RequestID = 0;
  std::int64_t VolunteerID = 0;

  static constexpr auto Fields() {
    using R = CallAcceptVolunteerResponseRow;
    // The last two keys differ from their member names because a key follows the column name, here
    // out_request_id and out_volunteer_id.
    return std::tuple{KESTROVA_FIELD(R, Success, "success"), KESTROVA_FIELD(R, Message, "message"),
                      KESTROVA_FIELD(R, RequestID, "out_request_id"),
                      KESTROVA_FIELD(R, VolunteerID, "out_volunteer_id")};
  }
};

// The outcome of complete_request_with_rating; a refusal has Success false.
struct CallCompleteRequestWithRatingRow {
  // Success has to be read before RatingID is used; a RatingID of 0 is merely the default and
  // signals nothing by itself.
  bool Success = false;
  std::string Message;
  std::int64_t RatingID = 0;

  static constexpr auto Fields() {
    using R = CallCompleteRequestWithRatingRow;
    return std::tuple{KESTROVA_FIELD(R, Success, "success"), KESTROVA_FIELD(R, Message, "message"),
                      KESTROVA_FIELD(R, RatingID, "out_rating_id")};
  }
};

// One row of the events table as the streams read it. xid is the writing
// transaction's id as decimal text; recipients the user ids, comma-separated.
// running: only on the row with id 0 that ends a read of the table past a
// mark, the transactions of this database still running then, as decimal
// xids, comma-separated.
struct EventRow {
  std::int64_t ID = 0;
  std::string Xid;
  std::string Kind;
  std::string Recipients;
  bool ToModerators = false;
  std::int64_t RequestID = 0;
  NullInt8 ResponseID;
  NullText Status;
  std::int64_t CreatedMicros = 0;
  NullText Running;

  static constexpr auto Fields() {
    using R = EventRow;
    return std::tuple{KESTROVA_FIELD(R, ID, "id"),
                      KESTROVA_FIELD(R, Xid, "xid"),
                      KESTROVA_FIELD(R, Kind, "kind"),
                      KESTROVA_FIELD(R, Recipients, "recipients"),
                      KESTROVA_FIELD(R, ToModerators, "to_moderators"),
                      KESTROVA_FIELD(R, RequestID, "request_id"),
                      KESTROVA_FIELD(R, ResponseID, "response_id"),
                      KESTROVA_FIELD(R, Status, "status"),
                      KESTROVA_FIELD(R, CreatedMicros, "created_us"),
                      KESTROVA_FIELD(R, Running, "running")};
  }
};

// A mark of the events table as the statements take it: the cursor, and
// the transactions remembered below it as array literals ("{1,2}"), each
// with the last id of its taken so far.
struct EventMarkParams {
  std::string CursorXid;
  std::int64_t CursorID = 0;
  std::string GapXids;
  std::string GapAfters;
};

// Where an event stands in (xid, id) order.
struct EventPositionRow {
  std::string Xid;
  std::int64_t ID = 0;

  static constexpr auto Fields() {
    using R = EventPositionRow;
    return std::tuple{KESTROVA_FIELD(R, Xid, "xid"), KESTROVA_FIELD(R, ID, "id")};
  }
};

// What an account may hear of on its event streams now.
struct EventAudienceRow {
  bool Active = false;
  bool Moderator = false;

  static constexpr auto Fields() {
    using R = EventAudienceRow;
    return std::tuple{KESTROVA_FIELD(R, Active, "active"),
                      KESTROVA_FIELD(R, Moderator, "moderator")};
  }
};

}  // namespace kestrova::database
