#include "cmd/api/command_line.hpp"

namespace kestrova::cli {

const std::string_view kUsage =
    "usage: kestrova-api                         run the service\n"
    "       kestrova-api roles grant EMAIL ROLE  give the user the role\n"
    "       kestrova-api roles revoke EMAIL ROLE take the role from the user\n"
    "       kestrova-api roles list [EMAIL]      the roles of every user, or of one\n"
    "       kestrova-api users block EMAIL       refuse the user's log-in and token refresh\n"
    "       kestrova-api users unblock EMAIL     allow them again\n"
    "       kestrova-api users delete EMAIL [--yes]\n"
    "                                            erase the account (asks first without --yes)\n"
    "       kestrova-api users export EMAIL      the account's data as JSON on standard output\n"
    "The commands reach the database as the service does: DATABASE_URL or the\n"
    "DB_ variables, from the environment or from .env in the working directory.\n";

namespace {

UsageError wrongCount(std::string_view group, std::string_view verb, std::string_view operands) {
  return {std::string(group) + " " + std::string(verb) + " takes " + std::string(operands)};
}

Command rolesCommand(std::span<const std::string_view> args) {
  const std::string_view verb = args[0];
  const auto operands = args.subspan(1);
  if (verb == "grant" || verb == "revoke") {
    if (operands.size() != 2) {
      return wrongCount("roles", verb, "EMAIL ROLE");
    }
    return AdminCommand{
        .kind = verb == "grant" ? AdminCommand::Kind::GrantRole : AdminCommand::Kind::RevokeRole,
        .email = std::string(operands[0]),
        .role = std::string(operands[1])};
  }
  if (verb == "list") {
    if (operands.size() > 1) {
      return wrongCount("roles", verb, "at most one EMAIL");
    }
    AdminCommand command{.kind = AdminCommand::Kind::ListRoles, .email = {}, .role = {}};
    if (!operands.empty()) {
      command.email = std::string(operands[0]);
    }
    return command;
  }
  return UsageError{"unknown roles command \"" + std::string(verb) + "\""};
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
      return wrongCount("users", "delete", "EMAIL and at most --yes");
    }
  }
  if (!command.email) {
    return wrongCount("users", "delete", "EMAIL and at most --yes");
  }
  return command;
}

Command usersCommand(std::span<const std::string_view> args) {
  const std::string_view verb = args[0];
  if (verb == "delete") {
    return deleteCommand(args.subspan(1));
  }
  if (verb == "export") {
    if (args.size() != 2) {
      return wrongCount("users", verb, "EMAIL");
    }
    return AdminCommand{
        .kind = AdminCommand::Kind::ExportUser, .email = std::string(args[1]), .role = {}};
  }
  if (verb != "block" && verb != "unblock") {
    return UsageError{"unknown users command \"" + std::string(verb) + "\""};
  }
  if (args.size() != 2) {
    return wrongCount("users", verb, "EMAIL");
  }
  return AdminCommand{
      .kind = verb == "block" ? AdminCommand::Kind::BlockUser : AdminCommand::Kind::UnblockUser,
      .email = std::string(args[1]),
      .role = {}};
}

}  // namespace

Command ParseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) {
    return ServeCommand{};
  }
  const std::string_view group = args[0];
  if (group == "help" || group == "--help" || group == "-h") {
    return HelpCommand{};
  }
  if (group != "roles" && group != "users") {
    return UsageError{"unknown command \"" + std::string(group) + "\""};
  }
  if (args.size() == 1) {
    return UsageError{group == "roles" ? "roles needs grant, revoke or list"
                                       : "users needs block, unblock, delete or export"};
  }
  return group == "roles" ? rolesCommand(args.subspan(1)) : usersCommand(args.subspan(1));
}

}  // namespace kestrova::cli
