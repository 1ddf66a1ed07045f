#include "cmd/api/command_line.hpp"

namespace kestrova::cli {

const std::string_view kUsage =
    "usage: kestrova-api                         run the service\n"
    "       kestrova-api roles grant EMAIL ROLE  give the user the role\n"
    "       kestrova-api roles revoke EMAIL ROLE take the role from the user\n"
    "       kestrova-api roles list [EMAIL]      the roles of every user, or of one\n"
    "       kestrova-api users block EMAIL       refuse the user's log-in and token refresh\n"
    "       kestrova-api users unblock EMAIL     allow them again\n"
    "       kestrova-api mail test EMAIL         send one message through the mail settings\n"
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

Command usersCommand(std::span<const std::string_view> args) {
  const std::string_view verb = args[0];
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
  if (group == "mail") {
    if (args.size() != 3 || args[1] != "test") {
      return UsageError{"mail takes test EMAIL"};
    }
    return MailTestCommand{.email = std::string(args[2])};
  }
  if (group != "roles" && group != "users") {
    return UsageError{"unknown command \"" + std::string(group) + "\""};
  }
  if (args.size() == 1) {
    return UsageError{group == "roles" ? "roles needs grant, revoke or list"
                                       : "users needs block or unblock"};
  }
  return group == "roles" ? rolesCommand(args.subspan(1)) : usersCommand(args.subspan(1));
}

}  // namespace kestrova::cli
