// Profiles, home locations, roles and permissions of users.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/record.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/repository/user_repository.hpp"

namespace kestrova::service {

// A profile update; an empty member leaves the stored value unchanged. Bio is
// accepted and not stored.
struct UpdateProfileInput {
  std::string FirstName;
  std::string LastName;
  std::string Phone;
  std::string Bio;
  std::string Address;
  std::string City;

  static constexpr auto Fields() {
    using R = UpdateProfileInput;
    return std::tuple{
        KESTROVA_FIELD(R, FirstName, "first_name"), KESTROVA_FIELD(R, LastName, "last_name"),
        KESTROVA_FIELD(R, Phone, "phone"),          KESTROVA_FIELD(R, Bio, "bio"),
        KESTROVA_FIELD(R, Address, "address"),      KESTROVA_FIELD(R, City, "city")};
  }
};

class UserService {
 public:
  UserService(repository::UserRepository& userRepo, repository::RBACRepository& rbacRepo)
      : userRepo_(userRepo), rbacRepo_(rbacRepo) {}

  // The user's public profile; the store's error (no rows included) unchanged.
  Task<Result<database::GetUserProfileRow>> GetUserProfile(Context& ctx, std::int64_t userID);
  Task<Status> UpdateUserProfile(Context& ctx, std::int64_t userID,
                                 const UpdateProfileInput& input);
  // Fails with "invalid coordinates" when either coordinate is exactly 0;
  // address and city stay as stored.
  Task<Status> UpdateUserLocation(Context& ctx, std::int64_t userID, double latitude,
                                  double longitude);
  // The user's roles ordered by name; empty when there are none.
  Task<Result<std::vector<database::Role>>> GetUserRoles(Context& ctx, std::int64_t userID);
  // The distinct permissions of the user's roles; empty for a blocked or deleted user.
  Task<Result<std::vector<database::GetUserPermissionsRow>>> GetUserPermissions(
      Context& ctx, std::int64_t userID);

 private:
  repository::UserRepository& userRepo_;
  repository::RBACRepository& rbacRepo_;
};

UserService NewUserService(repository::UserRepository& userRepo,
                           repository::RBACRepository& rbacRepo);

}  // namespace kestrova::service
