// Mail through an SMTP relay, with libcurl: STARTTLS when the relay offers it
// (smtp://) or TLS from the first byte (smtps://), certificates verified,
// AUTH when a user name is set. One connection is kept and reused from one
// message to the next.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/mail/transport.hpp"

namespace kestrova::mail {

struct SmtpSettings {
  std::string url;  // smtp://host[:port] or smtps://host[:port]
  std::string username;
  std::string password;
  bool requireTls = true;  // refuse to send in the clear
  std::string caFile;      // trusted besides the system's CAs; empty: none
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds messageTimeout{30};  // one whole message, connection included
};

class SmtpTransport : public Transport {
 public:
  explicit SmtpTransport(SmtpSettings settings);
  ~SmtpTransport() override;
  SmtpTransport(const SmtpTransport&) = delete;
  SmtpTransport& operator=(const SmtpTransport&) = delete;

  SendResult Send(std::string_view from, std::string_view to, std::string_view message,
                  std::string_view fileName) override;

 private:
  struct Handle;
  SmtpSettings settings_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace kestrova::mail
