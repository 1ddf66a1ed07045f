// A real SMTP relay for the mail tests: tests/support/smtp_relay.py (aiosmtpd)
// in a child process on a loopback port, keeping what it accepts as files in
// a private folder. It can be stopped and started again on the same port.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace kestrova::testing {

struct RelayOptions {
  std::vector<std::string> reject;  // recipients containing one get 550 at RCPT
  bool deferOnce = false;           // 451 to the first DATA of every Message-ID
  double holdSeconds = 0;           // between keeping a message and saying 250
  // STARTTLS with this certificate and key (PEM files), required before mail.
  std::string tlsCert;
  std::string tlsKey;
  std::string auth;  // "USER:PASSWORD": AUTH required before mail
};

// One message as the relay kept it.
struct RelayedMessage {
  std::vector<std::string> recipients;         // the envelope's
  std::map<std::string, std::string> headers;  // the first of each name, unfolded
  std::vector<std::string> headerLines;        // every header line as it came
  std::string raw;
};

class SmtpRelay {
 public:
  // Starts at once; throws when it does not listen within a few seconds.
  explicit SmtpRelay(RelayOptions options = {});
  ~SmtpRelay();
  SmtpRelay(const SmtpRelay&) = delete;
  SmtpRelay& operator=(const SmtpRelay&) = delete;

  void Stop();
  void Start();  // on the same port

  std::uint16_t Port() const { return port_; }
  std::string URL() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // The connections clients made since the last Start.
  std::size_t Sessions() const;
  // Every message kept so far, in the order they came.
  std::vector<RelayedMessage> Messages() const;

 private:
  RelayOptions options_;
  std::uint16_t port_ = 0;
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestrova::testing
