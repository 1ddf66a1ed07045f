// The router's request-ID middleware: every request gets an identifier in its
// context, the client's "X-Request-Id" when it sent a non-empty one, else
// "<host>/<random>-<counter>" unique within the process.
#pragma once

#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/http/handler.hpp"

namespace kestrova::router {

http::Handler RequestID(http::Handler next);

// The identifier RequestID stored, "" when there is none.
std::string GetReqID(const Context& ctx);

}  // namespace kestrova::router
