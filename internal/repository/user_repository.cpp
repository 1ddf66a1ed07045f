#include "internal/repository/user_repository.hpp"

namespace kestrova::repository {

UserRepository NewUserRepository(database::Queries& queries) {
  return UserRepository(queries);
}

Task<Result<database::CreateUserRow>> UserRepository::Create(
    Context& ctx, const database::CreateUserParams& arg) {
  return queries_.CreateUser(ctx, arg);
}
Task<Result<bool>> UserRepository::EmailExists(Context& ctx, const std::string& email) {
  return queries_.EmailExists(ctx, email);
}
Task<Result<database::GetUserByEmailRow>> UserRepository::GetByEmail(Context& ctx,
                                                                     const std::string& email) {
  return queries_.GetUserByEmail(ctx, email);
}
Task<Result<database::GetUserByIDRow>> UserRepository::GetByID(Context& ctx, std::int64_t id) {
  return queries_.GetUserByID(ctx, id);
}
Task<Result<database::GetUserProfileRow>> UserRepository::GetProfile(Context& ctx,
                                                                     std::int64_t id) {
  return queries_.GetUserProfile(ctx, id);
}
Task<Status> UserRepository::UpdateLastLogin(Context& ctx, std::int64_t id) {
  return queries_.UpdateLastLogin(ctx, id);
}
Task<Status> UserRepository::UpdateProfile(Context& ctx,
                                           const database::UpdateUserProfileParams& arg) {
  return queries_.UpdateUserProfile(ctx, arg);
}
Task<Status> UserRepository::UpdateLocation(Context& ctx,
                                            const database::UpdateUserLocationParams& arg) {
  return queries_.UpdateUserLocation(ctx, arg);
}

}  // namespace kestrova::repository
