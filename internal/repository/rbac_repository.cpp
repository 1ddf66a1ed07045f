#include "internal/repository/rbac_repository.hpp"

#include <utility>

namespace kestrova::repository {

RBACRepository NewRBACRepository(database::Queries& queries) {
  return RBACRepository(queries);
}

Task<Result<database::Role>> RBACRepository::GetRoleByName(Context& ctx, std::string name) {
  return queries_.GetRoleByName(ctx, std::move(name));
}
// The record names the role by id, so a caller that knows only a name, as AuthService::Register
// does, goes through GetRoleByName first.
Task<Result<database::UserRole>> RBACRepository::AssignRoleToUser(
    Context& ctx, database::AssignRoleToUserParams arg) {
  return queries_.AssignRoleToUser(ctx, std::move(arg));
}
Task<Result<std::vector<database::Role>>> RBACRepository::GetUserRoles(Context& ctx,
                                                                       std::int64_t userID) {
  return queries_.GetUserRoles(ctx, userID);
}
Task<Result<std::vector<database::GetUserPermissionsRow>>> RBACRepository::GetUserPermissions(
    Context& ctx, std::int64_t userID) {
  return queries_.GetUserPermissions(ctx, userID);
}

Task<Result<std::vector<database::Role>>> RBACRepository::ListRoles(Context& ctx) {
  return queries_.ListRoles(ctx);
}
Task<Result<database::UserRole>> RBACRepository::RevokeRoleFromUser(Context& ctx,
                                                                    std::int64_t userID,
                                                                    std::int64_t roleID) {
  return queries_.RevokeRoleFromUser(ctx, userID, roleID);
}
Task<Result<std::vector<database::ListRoleAssignmentsRow>>> RBACRepository::ListRoleAssignments(
    Context& ctx) {
  return queries_.ListRoleAssignments(ctx);
}

}  // namespace kestrova::repository
