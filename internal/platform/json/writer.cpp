#include "internal/platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/platform/json/utf8.hpp"

namespace kestrova::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII other than " \ < > &.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) {
    plain[b] = true;
  }
  for (unsigned char b : {'"', '\\', '<', '>', '&'}) {
    plain[b] = false;
  }
  return plain;
}();

// Appends the quoted, escaped form of s.
void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  const auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  for (std::size_t i = 0; i < s.size();) {
    // Most text needs no escape at all: skip whole runs of plain bytes.
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) {
      ++i;
    }
    if (i == s.size()) {
      break;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          // Control characters and the HTML-sensitive < > &.
          const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(escape, sizeof escape);
        }
      }
      start = ++i;
      continue;
    }
    const std::size_t n = detail::ValidSequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

// Shortest round-trip digits of v, written in plain decimal for
// 1e-6 <= |v| < 1e21 and in exponent form (1e+21, 1e-7) otherwise.
void AppendDouble(std::string& out, double v) {
  char sci[32];
  const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  (void)ec;  // 32 bytes hold every double
  const std::string_view text(sci, static_cast<std::size_t>(end - sci));
  const double magnitude = std::fabs(v);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const std::size_t e = text.find('e');
    out.append(text.substr(0, e + 2));  // mantissa, 'e' and sign
    std::string_view exponent = text.substr(e + 2);
    if (text[e + 1] == '-' && exponent.size() == 2 && exponent[0] == '0') {
      exponent.remove_prefix(1);  // e-07 becomes e-7
    }
    out.append(exponent);
    return;
  }
  // Split "-d.ddde±x" into sign, digits and decimal exponent, then place the point.
  std::size_t pos = 0;
  if (text[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t e = text.find('e');
  char digits[24];
  std::size_t count = 0;
  for (std::size_t k = pos; k < e; ++k) {
    if (text[k] != '.') {
      digits[count++] = text[k];
    }
  }
  int exponent = 0;
  const char* first = text.data() + e + 1;
  if (*first == '+') {
    ++first;
  }
  std::from_chars(first, text.data() + text.size(), exponent);
  // The value is 0.digits * 10^(exponent + 1); `point` digits precede the point.
  const int point = exponent + 1;
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<std::size_t>(point) >= count) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(point) - count, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, count - static_cast<std::size_t>(point));
  }
}

}  // namespace

void Writer::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) {
    return;
  }
  if (stack_.back()) {
    out_.push_back(',');
  } else {
    stack_.back() = true;
  }
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Int(std::int64_t v) {
  Separate();
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, result.ptr);
}

void Writer::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    // JSON has no form for it; keep the text well formed and refuse the whole answer.
    failed_ = true;
    out_.append("null");
    return;
  }
  AppendDouble(out_, v);
}

void Writer::String(std::string_view v) {
  Separate();
  AppendQuoted(out_, v);
}

void Writer::RawNumber(std::string_view text) {
  Separate();
  out_.append(text);
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  stack_.push_back(false);
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::WrittenKey(std::string_view quotedKeyAndColon) {
  Separate();
  out_.append(quotedKeyAndColon);
  afterKey_ = true;
}

void Writer::EndObject() {
  stack_.pop_back();
  out_.push_back('}');
}

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  stack_.push_back(false);
}

void Writer::EndArray() {
  stack_.pop_back();
  out_.push_back(']');
}

}  // namespace kestrova::json
