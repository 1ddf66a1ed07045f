#include "cmd/api/run_command.hpp"

#include <cstdio>
#include <variant>

#include "cmd/api/admin_command.hpp"
#include "cmd/api/config_command.hpp"
#include "cmd/api/mail_command.hpp"
#include "internal/build_info.hpp"

namespace kestrova::cli {

namespace {

void write(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

std::optional<int> RunCommand(const Command& command) {
  if (const auto* admin = std::get_if<AdminCommand>(&command)) {
    return RunAdminCommand(*admin);
  }
  if (const auto* mailTest = std::get_if<MailTestCommand>(&command)) {
    return RunMailTest(*mailTest);
  }
  if (std::holds_alternative<ConfigCommand>(command)) {
    return RunConfigCommand();
  }
  if (std::holds_alternative<VersionCommand>(command)) {
    write(stdout, "kestrova-api " KESTROVA_VERSION " (commit " KESTROVA_COMMIT ")\n");
    return 0;
  }
  if (const auto* help = std::get_if<HelpCommand>(&command)) {
    write(stdout, Usage(help->topic));
    return 0;
  }
  if (const auto* usage = std::get_if<UsageError>(&command)) {
    std::fprintf(stderr, "kestrova-api: %s\n", usage->message.c_str());
    write(stderr, Usage(usage->topic));
    return 2;
  }
  return std::nullopt;
}

}  // namespace kestrova::cli
