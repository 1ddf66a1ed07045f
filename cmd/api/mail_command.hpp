// kestrova-api mail test EMAIL: sends one message through the transport the
// mail settings name and prints the relay's answer.
#pragma once

#include "cmd/api/command_line.hpp"

namespace kestrova::cli {

// Prints the relay's answer on standard output and returns 0 when the
// message was accepted; prints why not on standard error and returns 1
// when it was not, when mail is off or a setting is malformed.
int RunMailTest(const MailTestCommand& command);

}  // namespace kestrova::cli
