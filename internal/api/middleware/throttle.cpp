#include "internal/api/middleware/throttle.hpp"

#include <string>

#include "internal/api/middleware/auth.hpp"
#include "internal/platform/throttle/observer.hpp"

namespace kestrova::middleware {

void TooManyRequests(http::ResponseWriter& w, std::int64_t retryAfterSeconds) {
  w.Header().Set("Retry-After", std::to_string(retryAfterSeconds));
  JSONError(w, "too many requests", 429);
}

http::Middleware RateLimit(throttle::ClientLimiter& limiter, const net::TrustedProxies& proxies) {
  return [&limiter, &proxies](http::Handler next) -> http::Handler {
    return [&limiter, &proxies, next = std::move(next)](http::ResponseWriter& w,
                                                        http::Request& r) -> Task<void> {
      // A request whose peer is no IP address (not one the server accepts
      // over TCP) is not limited: there is nothing to key it by.
      if (auto client = net::ClientAddress(r.PeerAddr(), r.Header(), proxies)) {
        const auto wait = limiter.Take(net::ClientKey(*client));
        if (wait.count() > 0) {
          throttle::NoteRefused(r.Route(), throttle::Reason::kClientRate);
          // The body stays unread, and a client over its rate need not keep
          // a connection: one that keeps trying has to connect anew each time,
          // through the newcomers' threads, at their lower priority.
          w.Header().Set("Connection", "close");
          TooManyRequests(w, throttle::RetryAfterSeconds(wait));
          co_return;
        }
      }
      co_await next(w, r);
    };
  };
}

}  // namespace kestrova::middleware
