// One mail as it goes to the relay: the headers the service sets and a
// plain-text body, in a form every relay takes (CRLF line ends, no line
// longer than the limit, non-ASCII text encoded).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/mail/address.hpp"

namespace kestrova::mail {

struct Message {
  // Unique and stable for one message: a resend carries the same one.
  std::string messageID;  // without the angle brackets
  std::chrono::system_clock::time_point date;
  Mailbox from;
  std::string to;  // a plain address (IsPlainAddress)
  std::string subject;
  std::string body;  // UTF-8 text, any line ends
};

// The whole message: headers, an empty line, the body. The subject and a
// sender's name that are not plain printable ASCII are RFC 2047 encoded
// words, so no CR or LF of theirs reaches the header block; the body is sent
// as 7bit when it is ASCII with short enough lines, else quoted-printable.
// to must be a plain address: the caller checks it first.
std::string Render(const Message& message);

// The Date header's form of a time: "Mon, 04 Jan 2027 20:54:15 +0000".
std::string FormatDate(std::chrono::system_clock::time_point time);

}  // namespace kestrova::mail
