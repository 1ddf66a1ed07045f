// The router's real-client-address middleware: behind a proxy, the client's
// address comes from "True-Client-IP", "X-Real-IP" or "X-Forwarded-For" (the
// first non-empty one; of the last, the text before the first comma). When
// that text is an IP address it replaces the request's remote address.
#pragma once

#include <string_view>

#include "internal/platform/http/handler.hpp"

namespace kestrova::router {

http::Handler RealIP(http::Handler next);

// The address the headers name, "" when none names a valid IP address.
std::string_view RealIPFromHeaders(const http::Headers& headers);

}  // namespace kestrova::router
