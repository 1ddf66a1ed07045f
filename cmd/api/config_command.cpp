#include "cmd/api/config_command.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/config/account_mail_config.hpp"
#include "internal/config/config.hpp"
#include "internal/config/mail_config.hpp"
#include "internal/config/settings.hpp"
#include "internal/platform/http/server.hpp"

namespace kestrova::cli {

namespace {

std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  out.resize(std::max(width, text.size()) + 2, ' ');
  return out;
}

// The value column: masked, with what happened to a value that was not taken.
std::string shownValue(const config::Reading& reading) {
  std::string shown = config::Shown(*reading.setting, reading.value);
  if (reading.source == config::Source::FallBack) {
    shown += " (\"" + reading.given + "\" is malformed)";
  } else if (!reading.error.empty()) {
    shown += " (refused)";
  }
  return shown;
}

void printTable(const config::Readings& readings) {
  std::size_t nameWidth = 0;
  for (const config::Reading& reading : readings.All()) {
    nameWidth = std::max(nameWidth, reading.setting->name.size());
  }
  constexpr std::size_t kSourceWidth = 11;  // "environment"
  std::string text = padded("SETTING", nameWidth) + padded("SOURCE", kSourceWidth) + "VALUE\n";
  for (const config::Reading& reading : readings.All()) {
    std::string line = padded(reading.setting->name, nameWidth) +
                       padded(config::SourceName(reading.source), kSourceWidth) +
                       shownValue(reading);
    // No blanks at the end of a line with an empty value.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  std::fputs(text.c_str(), stdout);
}

}  // namespace

int RunConfigCommand() {
  const std::vector<std::string> fromDotEnv = config::LoadDotEnvFile();
  const config::Readings readings = config::Readings::Read(fromDotEnv);
  printTable(readings);
  auto cfg = config::FromReadings(readings);
  if (!cfg) {
    std::fprintf(stderr, "kestrova-api: %s\n", cfg.error().message().c_str());
    return 1;
  }
  // The mail settings, whose rules join several of them.
  auto mail = config::LoadMailConfig();
  auto accountMail = config::LoadAccountMailConfig();
  for (const Error* refusal :
       {mail ? nullptr : &mail.error(), accountMail ? nullptr : &accountMail.error()}) {
    if (refusal != nullptr) {
      std::fprintf(stderr, "kestrova-api: %s\n", refusal->message().c_str());
      return 1;
    }
  }
  // The listening address is checked when the service listens; say now
  // what it would refuse then.
  const std::string address = cfg->ServerHost + ":" + cfg->ServerPort;
  if (Status listenable = http::CheckListenAddress(address); !listenable) {
    std::fprintf(stderr, "kestrova-api: APP_HOST and APP_PORT: %s\n",
                 listenable.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace kestrova::cli
