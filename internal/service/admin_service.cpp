#include "internal/service/admin_service.hpp"

#include <utility>

#include "internal/platform/pg/dbtx.hpp"

namespace kestrova::service {

namespace {

// The condition every idempotent statement reports when nothing changed.
bool Unchanged(const Error& error) {
  return error.Is(pg::ErrNoRows);
}

}  // namespace

AdminService NewAdminService(repository::UserRepository& userRepo,
                             repository::RBACRepository& rbacRepo) {
  return AdminService(userRepo, rbacRepo);
}

Task<Result<std::int64_t>> AdminService::userID(Context& ctx, const std::string& email) {
  auto user = co_await userRepo_.GetByEmail(ctx, email);
  if (!user) {
    if (Unchanged(user.error())) {
      co_return Fail("no user with e-mail \"" + email + "\"");
    }
    co_return Wrap("failed to look up user", std::move(user.error()));
  }
  co_return user->ID;
}

Task<Result<std::int64_t>> AdminService::roleID(Context& ctx, const std::string& role) {
  auto found = co_await rbacRepo_.GetRoleByName(ctx, role);
  if (found) {
    co_return found->ID;
  }
  if (!Unchanged(found.error())) {
    co_return Wrap("failed to look up role", std::move(found.error()));
  }
  // Name the roles there are, so a typo is easy to mend.
  auto roles = co_await rbacRepo_.ListRoles(ctx);
  if (!roles) {
    co_return Wrap("failed to list roles", std::move(roles.error()));
  }
  std::string names;
  for (const auto& each : *roles) {
    names.append(names.empty() ? "" : ", ").append(each.Name);
  }
  co_return Fail("no role \"" + role + "\" (roles: " + (names.empty() ? "none" : names) + ")");
}

Task<Result<AdminService::Pair>> AdminService::userAndRole(Context& ctx, const std::string& email,
                                                           const std::string& role) {
  auto user = co_await userID(ctx, email);
  if (!user) {
    co_return std::unexpected(std::move(user.error()));
  }
  auto roleId = co_await roleID(ctx, role);
  if (!roleId) {
    co_return std::unexpected(std::move(roleId.error()));
  }
  co_return Pair{.userID = *user, .roleID = *roleId};
}

Task<Result<Change>> AdminService::GrantRole(Context& ctx, std::string email, std::string role) {
  auto pair = co_await userAndRole(ctx, email, role);
  if (!pair) {
    co_return std::unexpected(std::move(pair.error()));
  }
  auto assigned = co_await rbacRepo_.AssignRoleToUser(
      ctx, database::AssignRoleToUserParams{
               .UserID = pair->userID, .RoleID = pair->roleID, .AssignedBy = {}});
  if (!assigned) {
    if (Unchanged(assigned.error())) {
      co_return Change::AlreadySo;
    }
    co_return Wrap("failed to grant role", std::move(assigned.error()));
  }
  co_return Change::Made;
}

Task<Result<Change>> AdminService::RevokeRole(Context& ctx, std::string email, std::string role) {
  auto pair = co_await userAndRole(ctx, email, role);
  if (!pair) {
    co_return std::unexpected(std::move(pair.error()));
  }
  auto revoked = co_await rbacRepo_.RevokeRoleFromUser(ctx, pair->userID, pair->roleID);
  if (!revoked) {
    if (Unchanged(revoked.error())) {
      co_return Change::AlreadySo;
    }
    co_return Wrap("failed to revoke role", std::move(revoked.error()));
  }
  co_return Change::Made;
}

Task<Result<std::vector<RoleAssignment>>> AdminService::ListRoles(
    Context& ctx, std::optional<std::string> email) {
  std::vector<RoleAssignment> out;
  if (email) {
    auto user = co_await userID(ctx, *email);
    if (!user) {
      co_return std::unexpected(std::move(user.error()));
    }
    auto roles = co_await rbacRepo_.GetUserRoles(ctx, *user);
    if (!roles) {
      co_return Wrap("failed to list roles", std::move(roles.error()));
    }
    for (auto& role : *roles) {
      out.push_back({.Email = *email, .Role = std::move(role.Name)});
    }
    co_return out;
  }
  auto rows = co_await rbacRepo_.ListRoleAssignments(ctx);
  if (!rows) {
    co_return Wrap("failed to list roles", std::move(rows.error()));
  }
  for (auto& row : *rows) {
    out.push_back({.Email = std::move(row.Email), .Role = std::move(row.Role)});
  }
  co_return out;
}

Task<Result<Change>> AdminService::SetBlocked(Context& ctx, std::string email, bool blocked) {
  auto user = co_await userID(ctx, email);
  if (!user) {
    co_return std::unexpected(std::move(user.error()));
  }
  auto changed = co_await userRepo_.SetBlocked(ctx, *user, blocked);
  if (!changed) {
    if (Unchanged(changed.error())) {
      co_return Change::AlreadySo;
    }
    co_return Wrap(blocked ? "failed to block user" : "failed to unblock user",
                   std::move(changed.error()));
  }
  co_return Change::Made;
}

}  // namespace kestrova::service
