// The binary's command line: no arguments run the service; otherwise one of
// the operators' commands on accounts, or a usage error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova::cli {

// kestrova-api roles grant|revoke EMAIL ROLE, roles list [EMAIL],
// users block|unblock EMAIL.
struct AdminCommand {
  enum class Kind { GrantRole, RevokeRole, ListRoles, BlockUser, UnblockUser };
  Kind kind = Kind::ListRoles;
  std::optional<std::string> email;  // absent only for "roles list" of everyone
  std::string role;                  // only for grant and revoke
};

// kestrova-api mail test EMAIL: one message through the configured transport.
struct MailTestCommand {
  std::string email;
};

struct ServeCommand {};
struct HelpCommand {};
// What was wrong with the arguments; the usage text follows it.
struct UsageError {
  std::string message;
};

using Command = std::variant<ServeCommand, HelpCommand, AdminCommand, MailTestCommand, UsageError>;

// The arguments after the program's name.
Command ParseCommandLine(std::span<const std::string_view> args);

// What the binary accepts, one command a line.
extern const std::string_view kUsage;

}  // namespace kestrova::cli
