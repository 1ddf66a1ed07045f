// What an operator does to accounts from the command line: grant and revoke
// roles, list who holds which, block and unblock users. Users are found by
// their e-mail exactly as log-in finds them. Every change is idempotent: asking
// for the state that already holds succeeds and says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/repository/user_repository.hpp"

namespace kestrova::service {

// Whether a change was made or the account already stood so.
enum class Change { Made, AlreadySo };

// One role held by one user.
struct RoleAssignment {
  std::string Email;
  std::string Role;
};

class AdminService {
 public:
  AdminService(repository::UserRepository& userRepo, repository::RBACRepository& rbacRepo)
      : userRepo_(userRepo), rbacRepo_(rbacRepo) {}

  // Fail with `no user with e-mail "..."` or `no role "..." (roles: ...)` when
  // either is unknown; database failures come wrapped.
  Task<Result<Change>> GrantRole(Context& ctx, std::string email, std::string role);
  Task<Result<Change>> RevokeRole(Context& ctx, std::string email, std::string role);
  // Every live user's roles by e-mail, or only those of the one user.
  Task<Result<std::vector<RoleAssignment>>> ListRoles(Context& ctx,
                                                      std::optional<std::string> email);
  // A blocked user can neither log in nor refresh; access tokens already
  // issued stay valid until they expire.
  Task<Result<Change>> SetBlocked(Context& ctx, std::string email, bool blocked);

 private:
  struct Pair {
    std::int64_t userID = 0;
    std::int64_t roleID = 0;
  };
  Task<Result<Pair>> userAndRole(Context& ctx, const std::string& email, const std::string& role);
  Task<Result<std::int64_t>> userID(Context& ctx, const std::string& email);
  Task<Result<std::int64_t>> roleID(Context& ctx, const std::string& role);

  repository::UserRepository& userRepo_;
  repository::RBACRepository& rbacRepo_;
};

AdminService NewAdminService(repository::UserRepository& userRepo,
                             repository::RBACRepository& rbacRepo);

}  // namespace kestrova::service
