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
// users block|unblock EMAIL, users delete EMAIL [--yes], users export EMAIL.
struct AdminCommand {
  enum class Kind {
    GrantRole,
    RevokeRole,
    ListRoles,
    BlockUser,
    UnblockUser,
    DeleteUser,
    ExportUser
  };
  Kind kind = Kind::ListRoles;
  std::optional<std::string> email;  // absent only for "roles list" of everyone
  std::string role;                  // only for grant and revoke
  bool confirmed = false;            // delete: --yes, no question asked
};

struct ServeCommand {};
struct HelpCommand {};
// What was wrong with the arguments; the usage text follows it.
struct UsageError {
  std::string message;
};

using Command = std::variant<ServeCommand, HelpCommand, AdminCommand, UsageError>;

// The arguments after the program's name.
Command ParseCommandLine(std::span<const std::string_view> args);

// What the binary accepts, one command a line.
extern const std::string_view kUsage;

}  // namespace kestrova::cli
