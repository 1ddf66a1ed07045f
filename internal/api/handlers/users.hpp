// The profile endpoints: the caller's own profile, location, roles and
// permissions, and any user's profile by ID.
#pragma once

#include "internal/platform/http/handler.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/user_service.hpp"

namespace kestrova::handlers {

class UserHandler {
 public:
  explicit UserHandler(service::UserService& userService) : userService_(userService) {}

  Task<void> GetMyProfile(http::ResponseWriter& w, http::Request& r);
  Task<void> UpdateProfile(http::ResponseWriter& w, http::Request& r);
  Task<void> UpdateLocation(http::ResponseWriter& w, http::Request& r);
  Task<void> GetMyRoles(http::ResponseWriter& w, http::Request& r);
  Task<void> GetMyPermissions(http::ResponseWriter& w, http::Request& r);
  Task<void> GetProfile(http::ResponseWriter& w, http::Request& r);

 private:
  Task<void> respondProfile(http::ResponseWriter& w, http::Request& r, std::int64_t userID);

  service::UserService& userService_;
};

UserHandler NewUserHandler(service::UserService& userService);

}  // namespace kestrova::handlers
