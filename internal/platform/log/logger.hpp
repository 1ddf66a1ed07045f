// The standard logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written with one write(2)
// under a lock so concurrent lines never interleave.
#pragma once

#include <string_view>

namespace kestrova::log {

void Print(std::string_view message);

}  // namespace kestrova::log
