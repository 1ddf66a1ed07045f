/*
 * Forwards operations on users to two repositories, one for profiles and locations and one for
 * roles and permissions. The reads are not coroutines: they hand back the repository's own task.
 * The updates are coroutines, since the parameter record they build must be moved into a call they
 * await.
 */
#include "internal/service/user_service.hpp"

#include "internal/service/helpers.hpp"

namespace kestrova::service {

UserService NewUserService(repository::UserRepository& userRepo,
                           repository::RBACRepository& rbacRepo) {
  return UserService(userRepo, rbacRepo);
}

Task<Result<database::GetUserProfileRow>> UserService::GetUserProfile(Context& ctx,
                                                                      std::int64_t userID) {
  return userRepo_.GetProfile(ctx, userID);
}

Task<Status> UserService::UpdateUserProfile(Context& ctx, std::int64_t userID,
                                            const UpdateProfileInput& input) {
  // AvatarUrl is sent as null, so a profile update leaves the stored avatar alone. Empty input
  // fields become null in the same way.
  database::UpdateUserProfileParams params{
      .Phone = stringToPgText(input.Phone),
      .FirstName = stringToPgText(input.FirstName),
      .LastName = stringToPgText(input.LastName),
      .AvatarUrl = {},
      .Address = stringToPgText(input.Address),
      .City = stringToPgText(input.City),
      .UserID = userID,
  };
  co_return co_await userRepo_.UpdateProfile(ctx, std::move(params));
}

Task<Status> UserService::UpdateUserLocation(Context& ctx, std::int64_t userID, double latitude,
                                             double longitude) {
  // The comparison is exact: 0.0001 passes, while a 0 in either coordinate fails before the
  // repository is called.
  if (latitude == 0 || longitude == 0) {
    co_return Fail("invalid coordinates");
  }
  // Longitude is the x of the point and goes first, the reverse of this method's parameter order.
  database::UpdateUserLocationParams params{
      .ID = userID,
      .StMakepoint = longitude,
      .StMakepoint_2 = latitude,
      .Address = {},
      .City = {},
  };
  co_return co_await userRepo_.UpdateLocation(ctx, std::move(params));
}

Task<Result<std::vector<database::Role>>> UserService::GetUserRoles(Context& ctx,
                                                                    std::int64_t userID) {
  return rbacRepo_.GetUserRoles(ctx, userID);
}

Task<Result<std::vector<database::GetUserPermissionsRow>>> UserService::GetUserPermissions(
    Context& ctx, std::int64_t userID) {
  return rbacRepo_.GetUserPermissions(ctx, userID);
}

}  // namespace kestrova::service
