// The standard logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, written with one write(2)
// so that concurrent lines never interleave: lines that a pipe or a regular
// file takes whole in one write are written side by side, every other line
// alone.
#pragma once

#include <string_view>

namespace kestrova::log {

void Print(std::string_view message);

}  // namespace kestrova::log
