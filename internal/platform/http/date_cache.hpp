// The value of the Date header, formatted at most once a second per thread.
#pragma once

#include <string_view>

namespace kestrova::http {

// The current time as "Mon, 02 Jan 2006 15:04:05 GMT". The view stays valid
// on the calling thread until the next call.
std::string_view CurrentDate();

}  // namespace kestrova::http
