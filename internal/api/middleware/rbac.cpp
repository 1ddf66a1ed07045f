/*
 * Guards routes by role: it takes the caller's ID from the request context, asks the user service
 * for that user's roles and runs the next handler when one of them is accepted. The ID is put
 * there by AuthMiddleware, which therefore has to run first. RequireRole and RequireAnyRole differ
 * only in the accepted names and the refusal text.
 */
#include "internal/api/middleware/rbac.hpp"

#include <algorithm>
#include <utility>

#include "internal/api/middleware/auth.hpp"

namespace kestrova::middleware {

namespace {

// The guard both role middlewares share; failures answer in plain text.
http::Middleware requireOneOf(service::UserService& userService, std::vector<std::string> roleNames,
                              std::string forbiddenMessage) {
  return [&userService, roleNames = std::move(roleNames),
          forbiddenMessage = std::move(forbiddenMessage)](http::Handler next) -> http::Handler {
    // Each route's handler keeps its own copy: the middleware itself is
    // released once the routes are built.
    return [&userService, roleNames, forbiddenMessage, next = std::move(next)](
               http::ResponseWriter& w, http::Request& r) -> Task<void> {
      auto userID = GetUserIDFromContext(r.Ctx());
      // Without AuthMiddleware in front, the context holds no ID and every request ends here with
      // 401.
      if (!userID) {
        http::Error(w, "unauthorized", 401);
        co_return;
      }
      auto roles = co_await userService.GetUserRoles(r.Ctx(), *userID);
      if (!roles) {
        http::Error(w, "failed to check roles", 500);
        co_return;
      }
      // Roles {"user", "moderator"} pass a guard for {"moderator", "admin"} on the second role. A
      // user without roles is refused, and an empty roleNames refuses everyone.
      const bool allowed = std::ranges::any_of(*roles, [&](const database::Role& role) {
        return std::ranges::find(roleNames, role.Name) != roleNames.end();
      });
      if (!allowed) {
        http::Error(w, forbiddenMessage, 403);
        co_return;
      }
      co_await next(w, r);
    };
  };
}

}  // namespace

http::Middleware RequireRole(service::UserService& userService, std::string roleName) {
  return requireOneOf(userService, {std::move(roleName)}, "forbidden: required role not assigned");
}

http::Middleware RequireAnyRole(service::UserService& userService,
                                std::vector<std::string> roleNames) {
  return requireOneOf(userService, std::move(roleNames),
                      "forbidden: none of the required roles assigned");
}

}  // namespace kestrova::middleware
