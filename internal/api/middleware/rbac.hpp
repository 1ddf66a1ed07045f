// The role guards: admit a request only when the caller, as recorded by the
// authentication guard in front of them, holds a role. Roles are read from
// the database on every request, so changes take effect at once.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/http/handler.hpp"
#include "internal/service/user_service.hpp"

namespace kestrova::middleware {

// The caller must hold roleName (compared byte for byte).
http::Middleware RequireRole(service::UserService& userService, std::string roleName);

// The caller must hold at least one of roleNames.
http::Middleware RequireAnyRole(service::UserService& userService,
                                std::vector<std::string> roleNames);

}  // namespace kestrova::middleware
