#include "tests/support/smtp_relay.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/support/http_client.hpp"

namespace kestrova::testing {

namespace {

using namespace std::chrono_literals;

RelayedMessage parse(std::string raw) {
  RelayedMessage message;
  std::size_t at = 0;
  std::string previous;
  while (at < raw.size()) {
    std::size_t end = raw.find("\r\n", at);
    if (end == std::string::npos) {
      end = raw.size();
    }
    const std::string line = raw.substr(at, end - at);
    at = end + 2;
    if (line.empty()) {
      break;  // the end of the header block
    }
    if (line.starts_with("X-Relay-Rcpt: ")) {
      message.recipients.push_back(line.substr(14));
      continue;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !previous.empty()) {
      message.headerLines.back() += line;
      message.headers[previous] += line.substr(1);
      continue;
    }
    message.headerLines.push_back(line);
    const std::size_t colon = line.find(':');
    previous = line.substr(0, colon);
    if (colon != std::string::npos && !message.headers.contains(previous)) {
      message.headers[previous] = line.substr(std::min(line.size(), colon + 2));
    } else {
      previous.clear();
    }
  }
  message.raw = std::move(raw);
  return message;
}

}  // namespace

SmtpRelay::SmtpRelay(RelayOptions options)
    : options_(std::move(options)), port_(FreeLoopbackPort()), dir_(MakeTempDir()) {
  Start();
}

SmtpRelay::~SmtpRelay() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void SmtpRelay::Start() {
  std::vector<std::string> args = {"--port", std::to_string(port_), "--dir", dir_ + "/kept"};
  for (const auto& text : options_.reject) {
    args.push_back("--reject");
    args.push_back(text);
  }
  if (options_.deferOnce) {
    args.push_back("--defer-once");
  }
  if (!options_.tlsCert.empty()) {
    args.insert(args.end(), {"--tls-cert", options_.tlsCert, "--tls-key", options_.tlsKey});
  }
  if (!options_.auth.empty()) {
    args.insert(args.end(), {"--auth", options_.auth});
  }
  if (options_.holdSeconds > 0) {
    args.push_back("--hold");
    args.push_back(std::to_string(options_.holdSeconds));
  }
  process_ = std::make_unique<ChildProcess>(KESTROVA_SMTP_RELAY_SCRIPT, ServiceEnvironment({}),
                                            dir_, args);
  if (!process_->WaitForLine("relay listening on", 15s)) {
    throw std::runtime_error("the SMTP relay did not start");
  }
}

void SmtpRelay::Stop() {
  if (!process_) {
    return;
  }
  process_->Signal(SIGTERM);
  if (!process_->Wait(10s)) {
    process_->Signal(SIGKILL);
    process_->Wait(10s);
  }
  process_.reset();
}

std::size_t SmtpRelay::Sessions() const {
  std::set<std::string> peers;
  if (process_) {
    for (const auto& line : process_->Lines()) {
      if (line.starts_with("session from ")) {
        peers.insert(line);
      }
    }
  }
  return peers.size();
}

std::vector<RelayedMessage> SmtpRelay::Messages() const {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/kept", ignored)) {
    if (entry.path().extension() == ".eml") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<RelayedMessage> messages;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    messages.push_back(parse(text.str()));
  }
  return messages;
}

}  // namespace kestrova::testing
