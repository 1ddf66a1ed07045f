#include "internal/api/middleware/verified_email.hpp"

#include <utility>

#include "internal/api/middleware/auth.hpp"

namespace kestrova::middleware {

http::Middleware RequireVerifiedEmail(service::EmailVerificationService& verification) {
  return [&verification](http::Handler next) -> http::Handler {
    return [&verification, next = std::move(next)](http::ResponseWriter& w,
                                                   http::Request& r) -> Task<void> {
      auto userID = GetUserIDFromContext(r.Ctx());
      if (!userID) {
        JSONError(w, "unauthorized", 401);
        co_return;
      }
      auto verified = co_await verification.IsVerified(r.Ctx(), *userID);
      if (!verified) {
        JSONError(w, "failed to check email verification", 500);
        co_return;
      }
      if (!*verified) {
        JSONError(w, "email not verified", 403);
        co_return;
      }
      co_await next(w, r);
    };
  };
}

}  // namespace kestrova::middleware
