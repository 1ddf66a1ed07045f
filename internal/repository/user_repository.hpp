// Accounts as the services see them: thin over Queries, errors unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "internal/database/db.hpp"

namespace kestrova::repository {

class UserRepository {
 public:
  explicit UserRepository(database::Queries& queries) : queries_(queries) {}

  Task<Result<database::CreateUserRow>> Create(Context& ctx, database::CreateUserParams arg);
  Task<Result<bool>> EmailExists(Context& ctx, std::string email);
  Task<Result<database::GetUserByEmailRow>> GetByEmail(Context& ctx, std::string email);
  Task<Result<database::GetUserByIDRow>> GetByID(Context& ctx, std::int64_t id);
  Task<Result<database::GetUserProfileRow>> GetProfile(Context& ctx, std::int64_t id);
  Task<Status> UpdateLastLogin(Context& ctx, std::int64_t id);
  Task<Status> UpdateProfile(Context& ctx, database::UpdateUserProfileParams arg);
  Task<Status> UpdateLocation(Context& ctx, database::UpdateUserLocationParams arg);
  // Fails with the no-rows error when the flag already had that value.
  Task<Result<std::int64_t>> SetBlocked(Context& ctx, std::int64_t id, bool blocked);

 private:
  // Not owned: the Queries must outlive this object and its copies. Being a reference, it also
  // rules out assignment.
  database::Queries& queries_;
};

UserRepository NewUserRepository(database::Queries& queries);

}  // namespace kestrova::repository
