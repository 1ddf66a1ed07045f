// Runs what the command line asks for, other than serving.
#pragma once

#include <optional>

#include "cmd/api/command_line.hpp"

namespace kestrova::cli {

// The exit status of a command that is not the service, or nothing for the
// service itself.
std::optional<int> RunCommand(const Command& command);

}  // namespace kestrova::cli
