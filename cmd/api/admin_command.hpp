// Runs one of the operators' commands against the service's database and
// prints what it did.
#pragma once

#include "cmd/api/command_line.hpp"

namespace kestrova::cli {

// Prints one line saying what changed (or that nothing had to) on standard
// output and returns 0; an export writes its document there instead. On an
// unknown e-mail or role, an unconfirmed deletion, or when the database
// cannot be reached, prints the reason on standard error and returns 1.
int RunAdminCommand(const AdminCommand& command);

}  // namespace kestrova::cli
