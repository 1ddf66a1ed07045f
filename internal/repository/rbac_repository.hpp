// Roles and permissions: thin over Queries, errors unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/database/db.hpp"

namespace kestrova::repository {

class RBACRepository {
 public:
  explicit RBACRepository(database::Queries& queries) : queries_(queries) {}

  Task<Result<database::Role>> GetRoleByName(Context& ctx, std::string name);
  // Fails with the no-rows error when the user already holds the role.
  Task<Result<database::UserRole>> AssignRoleToUser(Context& ctx,
                                                    database::AssignRoleToUserParams arg);
  Task<Result<std::vector<database::Role>>> GetUserRoles(Context& ctx, std::int64_t userID);
  // Empty for a deleted or blocked user.
  Task<Result<std::vector<database::GetUserPermissionsRow>>> GetUserPermissions(
      Context& ctx, std::int64_t userID);
  Task<Result<std::vector<database::Role>>> ListRoles(Context& ctx);
  // Fails with the no-rows error when the user does not hold the role.
  Task<Result<database::UserRole>> RevokeRoleFromUser(Context& ctx, std::int64_t userID,
                                                      std::int64_t roleID);
  Task<Result<std::vector<database::ListRoleAssignmentsRow>>> ListRoleAssignments(Context& ctx);

 private:
  database::Queries& queries_;
};

RBACRepository NewRBACRepository(database::Queries& queries);

}  // namespace kestrova::repository
