#include "internal/platform/http/response.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "internal/platform/http/date_cache.hpp"
#include "internal/platform/http/sniff.hpp"
#include "internal/platform/http/status_text.hpp"
#include "internal/platform/text/ascii.hpp"

namespace kestrova::http {

namespace {

// 1xx, 204 and 304 answers never carry a body; SerializeResponse drops whatever the handler wrote
// for them.
bool bodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

using text::EqualFold;

void appendNumber(std::string& out, std::size_t n) {
  // A 64-bit number has at most 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  // A line break inside a value would let it start a header of its own:
  // each goes out as a space. The rest is copied in whole runs.
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' || value[i] == '\n') {
      out.append(value.data() + start, i - start).push_back(' ');
      start = i + 1;
    }
  }
  out.append(value.data() + start, value.size() - start).append("\r\n");
}

}  // namespace

void ResponseBuffer::WriteHeader(int status) {
  // SerializeResponse writes exactly three digits. The test precedes the first-call check, so a
  // bad later status throws too.
  if (status < 100 || status > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
  }
  if (status_ != 0) {
    return;
  }
  status_ = status;
  // The copy keeps later changes through Header() off the wire.
  sent_ = headers_;
}

void ResponseBuffer::Write(std::string_view bytes) {
  if (status_ == 0) {
    WriteHeader(200);
  }
  body_.append(bytes);
}

void ResponseBuffer::Reset() {
  headers_.Clear();
  sent_.Clear();
  status_ = 0;
  body_.clear();
}

void ResponseBuffer::DropHeaders() {
  headers_ = Headers();
  sent_ = Headers();
}

// Compares whole items, trimmed of blanks: "keep-alive, Close" contains "close", while "closed"
// does not.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
      item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
      item.remove_suffix(1);
    }
    if (EqualFold(item, token)) {
      return true;
    }
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return false;
}

void SerializeResponse(const ResponseBuffer& response, const Framing& framing, std::string& out) {
  const int status = response.Status();
  const Headers& headers = response.SentHeaders();
  const std::string_view body = bodyAllowed(status) ? response.Body() : std::string_view{};

  out.append("HTTP/1.1 ");
  char code[4] = {char('0' + status / 100), char('0' + status / 10 % 10), char('0' + status % 10),
                  ' '};
  out.append(code, 4);
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out.append("status code ").append(code, 3);
  } else {
    out.append(text);
  }
  out.append("\r\n");

  // The handler's headers, ordered by name; values of one name keep their order.
  thread_local std::vector<const Headers::Entry*> sorted;
  sorted.clear();
  for (const auto& entry : headers.Entries()) {
    sorted.push_back(&entry);
  }
  // An answer has a few fields: sorted in place (std::stable_sort would
  // allocate a buffer for every answer).
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const Headers::Entry* entry = sorted[i];
    std::size_t j = i;
    for (; j > 0 && entry->first < sorted[j - 1]->first; --j) {
      sorted[j] = sorted[j - 1];
    }
    sorted[j] = entry;
  }
  bool handlerLength = false;
  bool handlerClose = false;
  for (const auto* entry : sorted) {
    const auto& [name, value] = *entry;
    if (!text::IsToken(name) || EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualFold(name, "Content-Length")) {
      // The server frames every answer itself; only a HEAD answer may
      // announce the length of the body it does not send.
      if (!framing.head || !bodyAllowed(status)) {
        continue;
      }
      handlerLength = true;
    }
    if (EqualFold(name, "Connection")) {
      handlerClose = handlerClose || HasToken(value, "close");
    }
    appendField(out, name, value);
  }

  if (!headers.Has("Date")) {
    appendField(out, "Date", CurrentDate());
  }
  if (framing.streamed) {
    if (!framing.http10) {
      out.append("Transfer-Encoding: chunked\r\n");
    }
  } else if (bodyAllowed(status) && !handlerLength && (!framing.head || !body.empty())) {
    out.append("Content-Length: ");
    appendNumber(out, body.size());
    out.append("\r\n");
  }
  if (!framing.streamed && !body.empty() && !headers.Has("Content-Type")) {
    appendField(out, "Content-Type", DetectContentType(body));
  }
  if (framing.closeAfter && !framing.http10 && !handlerClose) {
    out.append("Connection: close\r\n");
  } else if (!framing.closeAfter && framing.http10 && framing.keepAlive10 &&
             !headers.Has("Connection")) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!framing.head && !framing.streamed) {
    out.append(body);
  }
}

}  // namespace kestrova::http
