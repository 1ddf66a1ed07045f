#include "internal/platform/mail/message.hpp"

#include <array>
#include <cstddef>
#include <ctime>

#include "internal/platform/check.hpp"

namespace kestrova::mail {

namespace {

// RFC 5322: a line is at most 998 octets; 76 is what quoted-printable and
// encoded words keep to.
constexpr std::size_t kMaxLine = 998;
constexpr std::size_t kQuotedLine = 76;
// A line holding encoded words is at most 76 octets: after "Subject: ",
// "=?utf-8?B?" and "?=", 52 base64 characters are left, 39 octets of text.
constexpr std::size_t kWordOctets = 39;

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHex = "0123456789ABCDEF";

bool isPlainHeaderText(std::string_view text) {
  if (text.size() > kQuotedLine - 12) {
    return false;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) {
      return false;
    }
  }
  // "=?" would read as the start of an encoded word.
  return text.find("=?") == std::string_view::npos;
}

void appendBase64(std::string& out, std::string_view data) {
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8 |
                   static_cast<unsigned char>(data[i + 2]);
    out += kBase64[n >> 18 & 63];
    out += kBase64[n >> 12 & 63];
    out += kBase64[n >> 6 & 63];
    out += kBase64[n & 63];
  }
  if (const std::size_t rest = data.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) {
      n |= static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8;
    }
    out += kBase64[n >> 18 & 63];
    out += kBase64[n >> 12 & 63];
    out += rest == 2 ? kBase64[n >> 6 & 63] : '=';
    out += '=';
  }
}

// The length of the UTF-8 sequence that starts with c (1 for a stray byte).
std::size_t sequenceLength(unsigned char c) {
  if (c >= 0xf0 && c <= 0xf4) {
    return 4;
  }
  if (c >= 0xe0) {
    return 3;
  }
  if (c >= 0xc2 && c <= 0xdf) {
    return 2;
  }
  return 1;
}

// Header text as it is, or as encoded words on folded lines, never split
// inside a character.
void appendHeaderText(std::string& out, std::string_view text) {
  if (isPlainHeaderText(text)) {
    out += text;
    return;
  }
  bool first = true;
  while (!text.empty() || first) {
    std::size_t take = 0;
    while (take < text.size()) {
      const std::size_t next = take + sequenceLength(static_cast<unsigned char>(text[take]));
      if (next > kWordOctets || next > text.size()) {
        break;
      }
      take = next;
    }
    if (take == 0) {
      take = std::min(text.size(), kWordOctets);  // a truncated sequence at the end
    }
    if (!first) {
      out += "\r\n ";
    }
    out += "=?utf-8?B?";
    appendBase64(out, text.substr(0, take));
    out += "?=";
    text.remove_prefix(take);
    first = false;
  }
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

bool isAtomName(std::string_view name) {
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ' ' || c == '-' || c == '_' || c == '!' || c == '#' || c == '$' ||
                       c == '%' || c == '&' || c == '\'' || c == '*' || c == '+' || c == '/' ||
                       c == '=' || c == '?' || c == '^' || c == '`' || c == '{' || c == '|' ||
                       c == '}' || c == '~';
    if (!plain) {
      return false;
    }
  }
  return name.find("=?") == std::string_view::npos;
}

void appendMailbox(std::string& out, const Mailbox& box) {
  if (box.name.empty()) {
    out += box.address;
    return;
  }
  if (isAtomName(box.name)) {
    out += box.name;
  } else if (isPlainHeaderText(box.name)) {
    // Printable ASCII with specials: a quoted string (quotes and
    // backslashes were refused when the mailbox was read).
    out += '"';
    out += box.name;
    out += '"';
  } else {
    appendHeaderText(out, box.name);
    // The address goes on a folded line of its own, so none grows too long.
    out += "\r\n";
  }
  out += " <";
  out += box.address;
  out += '>';
}

// The body's lines without their line ends, a CR, an LF or CRLF ending each.
template <class F>
void forEachLine(std::string_view body, F&& line) {
  while (!body.empty()) {
    const std::size_t end = body.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line(body);
      return;
    }
    line(body.substr(0, end));
    const std::size_t skip = body.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    body.remove_prefix(end + skip);
  }
}

bool fitsSevenBit(std::string_view body) {
  bool fits = true;
  forEachLine(body, [&fits](std::string_view line) {
    if (line.size() > kMaxLine) {
      fits = false;
    }
    for (unsigned char c : line) {
      if (c == 0 || c > 0x7e) {
        fits = false;
      }
    }
  });
  return fits;
}

void appendQuotedPrintable(std::string& out, std::string_view body) {
  forEachLine(body, [&out](std::string_view line) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      // Spaces and tabs that end a line, a dot that starts one (SMTP's end
      // of data) and everything outside printable ASCII are encoded.
      const bool literal = (c >= 0x21 && c <= 0x7e && c != '=' && !(c == '.' && width == 0)) ||
                           ((c == ' ' || c == '\t') && !last);
      const std::size_t size = literal ? 1 : 3;
      if (width + size > kQuotedLine - 1) {
        out += "=\r\n";
        width = 0;
      }
      if (literal) {
        out += static_cast<char>(c);
      } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      width += size;
    }
    out += "\r\n";
  });
}

void appendSevenBit(std::string& out, std::string_view body) {
  forEachLine(body, [&out](std::string_view line) {
    out += line;
    out += "\r\n";
  });
}

}  // namespace

std::string FormatDate(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 64> text{};
  const std::size_t n =
      std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return std::string(text.data(), n);
}

std::string Render(const Message& message) {
  KESTROVA_ASSERT(IsPlainAddress(message.to), "the recipient is checked before rendering");
  KESTROVA_ASSERT(IsPlainAddress(message.from.address), "the sender is checked at start-up");
  std::string out;
  out.reserve(512 + message.body.size() * 3 / 2);
  appendHeader(out, "Date", FormatDate(message.date));
  appendHeader(out, "Message-ID", "<" + message.messageID + ">");
  out += "From: ";
  appendMailbox(out, message.from);
  out += "\r\n";
  appendHeader(out, "To", message.to);
  out += "Subject: ";
  appendHeaderText(out, message.subject);
  out += "\r\n";
  appendHeader(out, "MIME-Version", "1.0");
  appendHeader(out, "Content-Type", "text/plain; charset=utf-8");
  const bool sevenBit = fitsSevenBit(message.body);
  appendHeader(out, "Content-Transfer-Encoding", sevenBit ? "7bit" : "quoted-printable");
  out += "\r\n";
  if (sevenBit) {
    appendSevenBit(out, message.body);
  } else {
    appendQuotedPrintable(out, message.body);
  }
  return out;
}

}  // namespace kestrova::mail
