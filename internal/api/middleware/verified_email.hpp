// The guard of the routes that put people in touch (asking for help and
// offering it) when the service requires verified addresses: it admits a
// caller, as recorded by the authentication guard in front of it, only once
// the address is verified. The flag is read from the database on every
// request, so a verification takes effect at once.
#pragma once

#include "internal/platform/http/handler.hpp"
#include "internal/service/email_verification_service.hpp"

namespace kestrova::middleware {

// 403 {"error":"email not verified"} for an unverified caller.
http::Middleware RequireVerifiedEmail(service::EmailVerificationService& verification);

}  // namespace kestrova::middleware
