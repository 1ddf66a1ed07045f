// Mail addresses as the service sends to them: a plain local@domain, nothing
// a header or an SMTP command could be bent by.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace kestrova::mail {

// Whether text is a plain address: a dot-atom local part (letters, digits and
// !#$%&'*+-/=?^_`{|}~, dots only between them, at most 64 octets), one "@",
// and a domain of dot-separated labels of letters, digits and inner hyphens,
// at most 254 octets in all. Quoted local parts, address literals, comments,
// spaces, CR, LF, commas, angle brackets and non-ASCII text are refused.
bool IsPlainAddress(std::string_view text);

// The part after the "@" of a plain address.
std::string_view DomainOf(std::string_view address);

// A sender: an optional display name and a plain address, read from
// "Name <local@domain>" or "local@domain".
struct Mailbox {
  std::string name;
  std::string address;
};
Result<Mailbox> ParseMailbox(std::string_view text);

}  // namespace kestrova::mail
