#include "internal/repository/user_repository.hpp"

#include <utility>

namespace kestrova::repository {

UserRepository NewUserRepository(database::Queries& queries) {
  return UserRepository(queries);
}

Task<Result<database::CreateUserRow>> UserRepository::Create(Context& ctx,
                                                             database::CreateUserParams arg) {
  return queries_.CreateUser(ctx, std::move(arg));
}
// The answer has two layers: the Result tells whether the query ran, the bool whether the address
// is taken. Callers must test the Result first, or a failed query could be read as an answer.
Task<Result<bool>> UserRepository::EmailExists(Context& ctx, std::string email) {
  return queries_.EmailExists(ctx, std::move(email));
}
// The row carries the password hash and the blocked flag, so log-in needs no second query to
// decide.
Task<Result<database::GetUserByEmailRow>> UserRepository::GetByEmail(Context& ctx,
                                                                     std::string email) {
  return queries_.GetUserByEmail(ctx, std::move(email));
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
Task<Status> UserRepository::UpdateProfile(Context& ctx, database::UpdateUserProfileParams arg) {
  return queries_.UpdateUserProfile(ctx, std::move(arg));
}
Task<Status> UserRepository::UpdateLocation(Context& ctx, database::UpdateUserLocationParams arg) {
  return queries_.UpdateUserLocation(ctx, std::move(arg));
}

Task<Result<std::int64_t>> UserRepository::SetBlocked(Context& ctx, std::int64_t id, bool blocked) {
  return queries_.SetUserBlocked(ctx, id, blocked);
}

}  // namespace kestrova::repository
