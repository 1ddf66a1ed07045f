/*
 * Answers the user endpoints: a handler establishes which user is meant, decodes a body where one
 * is expected, awaits the user service and writes a JSON answer. The helpers requireUserID,
 * requirePathID and decodeBody receive the response writer; when one yields nothing the handler
 * returns without writing, so the error answer has to come from the helper. The handler keeps no
 * state between requests except its reference to the service.
 */
#include "internal/api/handlers/users.hpp"

#include "internal/api/handlers/bodies.hpp"
#include "internal/api/handlers/helpers.hpp"

namespace kestrova::handlers {

UserHandler NewUserHandler(service::UserService& userService) {
  // The handler stores a reference, so userService must outlive it and its copies.
  return UserHandler(userService);
}

// Both profile handlers end here, so a caller's own profile and one fetched by ID get the same
// shape and the same 404.
Task<void> UserHandler::respondProfile(http::ResponseWriter& w, http::Request& r,
                                       std::int64_t userID) {
  auto profile = co_await userService_.GetUserProfile(r.Ctx(), userID);
  if (!profile) {
    respondError(w, 404, "user not found");
    co_return;
  }
  respondJSON(w, 200, *profile);
}

Task<void> UserHandler::GetProfile(http::ResponseWriter& w, http::Request& r) {
  auto userID = requirePathID(w, r, "id", "invalid user id");
  if (!userID) {
    co_return;
  }
  co_await respondProfile(w, r, *userID);
}

Task<void> UserHandler::GetMyProfile(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  co_await respondProfile(w, r, *userID);
}

Task<void> UserHandler::UpdateProfile(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  service::UpdateProfileInput input;
  if (!co_await decodeBody(w, r, input)) {
    co_return;
  }
  // The ID is the one from requireUserID, whatever the body holds.
  if (!co_await userService_.UpdateUserProfile(r.Ctx(), *userID, input)) {
    respondError(w, 500, "failed to update profile");
    co_return;
  }
  respondJSON(w, 200, json::Object{{"message", "profile updated successfully"}});
}

Task<void> UserHandler::UpdateLocation(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  updateLocationRequest req;
  if (!co_await decodeBody(w, r, req)) {
    co_return;
  }
  auto updated =
      co_await userService_.UpdateUserLocation(r.Ctx(), *userID, req.Latitude, req.Longitude);
  if (!updated) {
    // The service's own error text reaches the client here, so rewording an error of
    // UpdateUserLocation changes what the API answers.
    respondError(w, 400, updated.error().message());
    co_return;
  }
  respondJSON(w, 200, json::Object{{"message", "location updated successfully"}});
}

Task<void> UserHandler::GetMyRoles(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  auto roles = co_await userService_.GetUserRoles(r.Ctx(), *userID);
  if (!roles) {
    respondError(w, 500, "failed to get roles");
    co_return;
  }
  respondJSON(w, 200, *roles);
}

Task<void> UserHandler::GetMyPermissions(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  auto permissions = co_await userService_.GetUserPermissions(r.Ctx(), *userID);
  if (!permissions) {
    respondError(w, 500, "failed to get permissions");
    co_return;
  }
  respondJSON(w, 200, *permissions);
}

}  // namespace kestrova::handlers
