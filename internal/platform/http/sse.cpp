#include "internal/platform/http/sse.hpp"

namespace kestrova::http {

namespace {

// A field value never holds a line break: the format has no escape for one.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  for (char c : value) {
    if (c != '\r' && c != '\n') {
      out.push_back(c);
    }
  }
  out.push_back('\n');
}

}  // namespace

void AppendServerSentEvent(std::string& out, std::string_view id, std::string_view event,
                           std::string_view data) {
  if (!id.empty()) {
    appendField(out, "id", id);
  }
  if (!event.empty()) {
    appendField(out, "event", event);
  }
  for (;;) {
    const std::size_t end = data.find_first_of("\r\n");
    appendField(out, "data", data.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    const std::size_t next = data.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    data.remove_prefix(next);
  }
  out.push_back('\n');
}

void AppendServerSentPosition(std::string& out, std::string_view id) {
  appendField(out, "id", id);
  out.push_back('\n');
}

void AppendServerSentComment(std::string& out, std::string_view text) {
  out.push_back(':');
  if (!text.empty()) {
    out.push_back(' ');
    for (char c : text) {
      if (c != '\r' && c != '\n') {
        out.push_back(c);
      }
    }
  }
  out.append("\n\n");
}

void AppendServerSentRetry(std::string& out, std::chrono::milliseconds delay) {
  out.append("retry: ").append(std::to_string(delay.count())).append("\n\n");
}

}  // namespace kestrova::http
