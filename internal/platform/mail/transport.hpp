// Where the service's mail goes: a relay over SMTP, or a folder for
// development. Sending blocks the calling thread, which is therefore never
// one of the I/O threads.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::mail {

// What became of one message.
enum class Outcome {
  Accepted,   // the relay took it (or the file is in place)
  Temporary,  // not now: worth another try later
  Permanent,  // refused for good: trying again changes nothing
};

// Why an attempt failed, as the metrics count it.
enum class FailureReason {
  None,
  InvalidRecipient,  // never sent: the address could bend a header or a command
  Connection,        // the relay could not be reached, or the connection broke
  Tls,               // TLS required but not offered, or the certificate did not verify
  Authentication,    // the relay refused the user name or password
  Deferred,          // a 4xx answer
  Rejected,          // a 5xx answer
  Storage,           // the mail folder could not be written
};
std::string_view ReasonLabel(FailureReason reason);

struct SendResult {
  Outcome outcome = Outcome::Temporary;
  FailureReason reason = FailureReason::None;
  // The relay's last answer ("250 2.0.0 Ok: queued as 4F2"), or what went
  // wrong when there was none.
  std::string reply;
};

// One envelope and its rendered message. Not safe for use by two threads
// at once: the sender has one thread of its own.
class Transport {
 public:
  virtual ~Transport() = default;
  // from and to are plain addresses; message is the whole rendered mail,
  // fileName a name of its own (letters, digits, ".", "-") for a transport
  // that keeps messages as files.
  virtual SendResult Send(std::string_view from, std::string_view to, std::string_view message,
                          std::string_view fileName) = 0;
};

}  // namespace kestrova::mail
