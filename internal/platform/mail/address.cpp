#include "internal/platform/mail/address.hpp"

#include <cstddef>

namespace kestrova::mail {

namespace {

constexpr std::size_t kMaxLocal = 64;
constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxLabel = 63;

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isAtext(char c) {
  if (isAlnum(c)) {
    return true;
  }
  for (char special : std::string_view("!#$%&'*+-/=?^_`{|}~")) {
    if (c == special) {
      return true;
    }
  }
  return false;
}

bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') {
    return false;
  }
  char previous = '\0';
  for (char c : text) {
    if (c == '.' ? previous == '.' : !isAtext(c)) {
      return false;
    }
    previous = c;
  }
  return true;
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!isAlnum(c) && c != '-') {
      return false;
    }
  }
  return true;
}

bool isDomain(std::string_view domain) {
  while (true) {
    const std::size_t dot = domain.find('.');
    if (!isLabel(domain.substr(0, dot))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    domain.remove_prefix(dot + 1);
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool IsPlainAddress(std::string_view text) {
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.size() > kMaxAddress) {
    return false;
  }
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  return local.size() <= kMaxLocal && isDotAtom(local) && isDomain(domain);
}

std::string_view DomainOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

Result<Mailbox> ParseMailbox(std::string_view text) {
  text = trim(text);
  Mailbox box;
  std::string_view address = text;
  if (!text.empty() && text.back() == '>') {
    const std::size_t open = text.rfind('<');
    if (open == std::string_view::npos) {
      return Fail("no \"<\" before the address");
    }
    address = text.substr(open + 1, text.size() - open - 2);
    std::string_view name = trim(text.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '<' || c == '>') {
        return Fail("the name holds a control character, a quote, a backslash or an angle bracket");
      }
    }
    box.name = std::string(name);
  }
  if (!IsPlainAddress(address)) {
    std::string message;
    message.append(1, '"').append(address).append("\" is not a plain local@domain address");
    return Fail(message);
  }
  box.address = std::string(address);
  return box;
}

}  // namespace kestrova::mail
