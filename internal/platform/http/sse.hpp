// The server-sent events text format (HTML standard, "text/event-stream"):
// fields of one event on lines of their own, the event ended by a blank line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrova::http {

// "id: <id>\nevent: <event>\ndata: <line>\n...\n\n"; data is split at its
// line breaks, one data field per line, so no text can end the event early.
// An empty id or event leaves that field out.
void AppendServerSentEvent(std::string& out, std::string_view id, std::string_view event,
                           std::string_view data);
// "id: <id>\n\n": sets the client's last event id without an event.
void AppendServerSentPosition(std::string& out, std::string_view id);
// ": <text>\n\n", a comment the client ignores (text without line breaks).
void AppendServerSentComment(std::string& out, std::string_view text);
// "retry: <ms>\n\n": how long the client waits before it reconnects.
void AppendServerSentRetry(std::string& out, std::chrono::milliseconds delay);

}  // namespace kestrova::http
