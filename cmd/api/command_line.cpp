#include "cmd/api/command_line.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace kestrova::cli {

namespace {

// One command a line, its operands, then what it does.
constexpr std::string_view kServeLine = "kestrova-api                         run the service\n";
constexpr std::string_view kConfigLine =
    "kestrova-api config                  every setting's value and where it came from\n";
constexpr std::string_view kRolesLines =
    "kestrova-api roles grant EMAIL ROLE  give the user the role\n"
    "kestrova-api roles revoke EMAIL ROLE take the role from the user\n"
    "kestrova-api roles list [EMAIL]      the roles of every user, or of one\n";
constexpr std::string_view kUsersLines =
    "kestrova-api users block EMAIL       refuse the user's log-in and token refresh\n"
    "kestrova-api users unblock EMAIL     allow them again\n"
    "kestrova-api users reset-link EMAIL  print a link that sets a new password\n"
    "kestrova-api users delete EMAIL [--yes]\n"
    "                                     erase the account (asks first without --yes)\n"
    "kestrova-api users export EMAIL      the account's data as JSON on standard output\n";
constexpr std::string_view kMailLines =
    "kestrova-api mail test EMAIL         send one message through the mail settings\n";
constexpr std::string_view kOtherLines =
    "kestrova-api --version               the version and commit\n"
    "kestrova-api [COMMAND] --help        this text, or the command's\n";
constexpr std::string_view kDatabaseNote =
    "The commands reach the database as the service does: DATABASE_URL or the\n"
    "DB_ variables, from the environment or from .env in the working directory;\n"
    "in a checkout with none of them set, the database that scripts/run started.\n";
constexpr std::string_view kConfigNote =
    "Secrets are masked. Exits 1 when a value would stop the service's start.\n";
constexpr std::string_view kManualNote =
    "See kestrova-api(8) (packaging/man/kestrova-api.8 in the source).\n";

// "usage: " before the first command line, its width of blanks before the others.
std::string usage(std::initializer_list<std::string_view> commands,
                  std::initializer_list<std::string_view> notes) {
  std::string text;
  for (std::string_view lines : commands) {
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n') + 1;
      text.append(text.empty() ? "usage: " : "       ").append(lines.substr(0, end));
      lines.remove_prefix(end);
    }
  }
  for (std::string_view note : notes) {
    text.append(note);
  }
  return text;
}

const std::string kUsage =
    usage({kServeLine, kConfigLine, kRolesLines, kUsersLines, kMailLines, kOtherLines},
          {kDatabaseNote, kManualNote});
const std::string kRolesUsage = usage({kRolesLines}, {kDatabaseNote});
const std::string kUsersUsage = usage({kUsersLines}, {kDatabaseNote});
const std::string kConfigUsage = usage({kConfigLine}, {kConfigNote});
const std::string kMailUsage = usage({kMailLines}, {});

bool isHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h";
}

UsageError wrongCount(Topic topic, std::string_view group, std::string_view verb,
                      std::string_view operands) {
  return {std::string(group) + " " + std::string(verb) + " takes " + std::string(operands), topic};
}

Command rolesCommand(std::span<const std::string_view> args) {
  const std::string_view verb = args[0];
  const auto operands = args.subspan(1);
  if (verb == "grant" || verb == "revoke") {
    if (operands.size() != 2) {
      return wrongCount(Topic::Roles, "roles", verb, "EMAIL ROLE");
    }
    return AdminCommand{
        .kind = verb == "grant" ? AdminCommand::Kind::GrantRole : AdminCommand::Kind::RevokeRole,
        .email = std::string(operands[0]),
        .role = std::string(operands[1])};
  }
  if (verb == "list") {
    if (operands.size() > 1) {
      return wrongCount(Topic::Roles, "roles", verb, "at most one EMAIL");
    }
    AdminCommand command{.kind = AdminCommand::Kind::ListRoles, .email = {}, .role = {}};
    if (!operands.empty()) {
      command.email = std::string(operands[0]);
    }
    return command;
  }
  return UsageError{"unknown roles command \"" + std::string(verb) + "\"", Topic::Roles};
}

// users delete EMAIL [--yes], the flag before or after the address.
Command deleteCommand(std::span<const std::string_view> operands) {
  AdminCommand command{.kind = AdminCommand::Kind::DeleteUser, .email = {}, .role = {}};
  for (const std::string_view operand : operands) {
    if (operand == "--yes" && !command.confirmed) {
      command.confirmed = true;
    } else if (!command.email && !operand.starts_with("-")) {
      command.email = std::string(operand);
    } else {
      return wrongCount(Topic::Users, "users", "delete", "EMAIL and at most --yes");
    }
  }
  if (!command.email) {
    return wrongCount(Topic::Users, "users", "delete", "EMAIL and at most --yes");
  }
  return command;
}

Command usersCommand(std::span<const std::string_view> args) {
  const std::string_view verb = args[0];
  if (verb == "delete") {
    return deleteCommand(args.subspan(1));
  }
  AdminCommand::Kind kind = AdminCommand::Kind::BlockUser;
  if (verb == "unblock") {
    kind = AdminCommand::Kind::UnblockUser;
  } else if (verb == "reset-link") {
    kind = AdminCommand::Kind::ResetLink;
  } else if (verb == "export") {
    kind = AdminCommand::Kind::ExportUser;
  } else if (verb != "block") {
    return UsageError{"unknown users command \"" + std::string(verb) + "\"", Topic::Users};
  }
  if (args.size() != 2) {
    return wrongCount(Topic::Users, "users", verb, "EMAIL");
  }
  return AdminCommand{.kind = kind, .email = std::string(args[1]), .role = {}};
}

}  // namespace

std::string_view Usage(Topic topic) {
  switch (topic) {
    case Topic::All:
      return kUsage;
    case Topic::Roles:
      return kRolesUsage;
    case Topic::Users:
      return kUsersUsage;
    case Topic::Config:
      return kConfigUsage;
    case Topic::Mail:
      return kMailUsage;
  }
  return kUsage;
}

Command ParseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) {
    return ServeCommand{};
  }
  const std::string_view group = args[0];
  if (group == "help" || isHelp(group)) {
    return HelpCommand{};
  }
  if (group == "--version" || group == "version") {
    if (args.size() > 1) {
      return UsageError{"--version takes nothing more"};
    }
    return VersionCommand{};
  }
  const Topic topic = group == "roles"    ? Topic::Roles
                      : group == "users"  ? Topic::Users
                      : group == "config" ? Topic::Config
                      : group == "mail"   ? Topic::Mail
                                          : Topic::All;
  if (topic == Topic::All) {
    return UsageError{"unknown command \"" + std::string(group) + "\""};
  }
  // "--help" anywhere after the group asks for the group's usage.
  const auto rest = args.subspan(1);
  if (std::ranges::any_of(rest, isHelp)) {
    return HelpCommand{topic};
  }
  if (topic == Topic::Mail) {
    if (rest.size() != 2 || rest[0] != "test") {
      return UsageError{"mail takes test EMAIL", Topic::Mail};
    }
    return MailTestCommand{.email = std::string(rest[1])};
  }
  if (topic == Topic::Config) {
    if (!rest.empty()) {
      return UsageError{"config takes nothing more", Topic::Config};
    }
    return ConfigCommand{};
  }
  if (rest.empty()) {
    return UsageError{topic == Topic::Roles
                          ? "roles needs grant, revoke or list"
                          : "users needs block, unblock, reset-link, delete or export",
                      topic};
  }
  return topic == Topic::Roles ? rolesCommand(rest) : usersCommand(rest);
}

}  // namespace kestrova::cli
