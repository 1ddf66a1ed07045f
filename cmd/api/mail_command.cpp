#include "cmd/api/mail_command.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "internal/config/mail_config.hpp"
#include "internal/platform/env/dotenv.hpp"
#include "internal/platform/mail/message.hpp"

namespace kestrova::cli {

namespace {

int fail(const std::string& line) {
  std::fputs(("kestrova-api: " + line + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int RunMailTest(const MailTestCommand& command) {
  (void)env::LoadDotEnv(".env");
  auto cfg = config::LoadMailConfig();
  if (!cfg) {
    return fail(cfg.error().message());
  }
  if (!mail::IsPlainAddress(command.email)) {
    return fail("\"" + command.email + "\" is not a plain local@domain address");
  }
  std::unique_ptr<mail::Transport> transport = config::NewMailTransport(*cfg);
  if (!transport) {
    return fail("mail is off: set SMTP_URL or MAIL_DIR");
  }
  const auto now = std::chrono::system_clock::now();
  const std::string stamp = std::to_string(
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  const mail::Message message{
      .messageID = "test." + stamp + "." + std::to_string(::getpid()) + "@" +
                   std::string(mail::DomainOf(cfg->MailFrom.address)),
      .date = now,
      .from = cfg->MailFrom,
      .to = command.email,
      .subject = "Kestrova mail test",
      .body =
          "This message was sent by \"kestrova-api mail test\" to check the service's mail "
          "settings.\nNothing needs to be done about it.\n",
  };
  std::printf("sending to %s through %s\n", command.email.c_str(),
              config::DescribeMailTransport(*cfg).c_str());
  const mail::SendResult result =
      transport->Send(cfg->MailFrom.address, command.email, mail::Render(message), "test-" + stamp);
  if (result.outcome != mail::Outcome::Accepted) {
    const char* kind = result.outcome == mail::Outcome::Permanent ? "refused" : "not sent now";
    return fail(std::string(kind) + " (" + std::string(mail::ReasonLabel(result.reason)) +
                "): " + result.reply);
  }
  std::printf("accepted: %s\n", result.reply.c_str());
  return 0;
}

}  // namespace kestrova::cli
