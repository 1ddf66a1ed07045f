// The throttle of the account routes: each client address has a token
// bucket, and a request that finds its bucket empty is answered 429 before
// its body is read, so it reaches neither the password hashing nor the
// database.
#pragma once

#include <cstdint>

#include "internal/platform/http/handler.hpp"
#include "internal/platform/net/client_address.hpp"
#include "internal/platform/throttle/client_limiter.hpp"

namespace kestrova::middleware {

// Limits each client (net::ClientAddress, keyed by net::ClientKey) to its
// bucket in limiter; both arguments outlive the middleware.
http::Middleware RateLimit(throttle::ClientLimiter& limiter, const net::TrustedProxies& proxies);

// The refusal: 429, "Retry-After" with the whole seconds, and the error
// envelope "too many requests".
void TooManyRequests(http::ResponseWriter& w, std::int64_t retryAfterSeconds);

}  // namespace kestrova::middleware
