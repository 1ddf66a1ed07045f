// The binary's command line: no arguments run the service; otherwise one of
// the operators' commands, help, the version, or a usage error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova::cli {

// kestrova-api roles grant|revoke EMAIL ROLE, roles list [EMAIL],
// users block|unblock|reset-link EMAIL, users delete EMAIL [--yes],
// users export EMAIL.
struct AdminCommand {
  enum class Kind {
    GrantRole,
    RevokeRole,
    ListRoles,
    BlockUser,
    UnblockUser,
    ResetLink,
    DeleteUser,
    ExportUser
  };
  Kind kind = Kind::ListRoles;
  std::optional<std::string> email;  // absent only for "roles list" of everyone
  std::string role;                  // only for grant and revoke
  bool confirmed = false;            // delete: --yes, no question asked
};

// What a usage text covers: the whole binary or one group of commands.
enum class Topic { All, Roles, Users, Config, Mail };

// kestrova-api mail test EMAIL: one message through the configured transport.
struct MailTestCommand {
  std::string email;
};

struct ServeCommand {};
// kestrova-api config: every setting's effective value and its source.
struct ConfigCommand {};
struct VersionCommand {};
struct HelpCommand {
  Topic topic = Topic::All;
};
// What was wrong with the arguments; the usage text of the topic follows it.
struct UsageError {
  std::string message;
  Topic topic = Topic::All;
};

using Command = std::variant<ServeCommand, ConfigCommand, VersionCommand, HelpCommand, AdminCommand,
                             MailTestCommand, UsageError>;

// The arguments after the program's name.
Command ParseCommandLine(std::span<const std::string_view> args);

// The usage text of a topic, one command a line.
std::string_view Usage(Topic topic);

}  // namespace kestrova::cli
