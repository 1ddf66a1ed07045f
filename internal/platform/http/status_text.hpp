// The reason phrases of the status codes the service can send.
#pragma once

#include <string_view>

namespace kestrova::http {

// The standard reason phrase, "" for a code without one.
std::string_view StatusText(int code);

}  // namespace kestrova::http
