// A client of GET /api/v1/events for end-to-end tests: it opens the stream
// over loopback with a bearer token (and a Last-Event-ID when given), takes
// the chunked body apart and hands out the server-sent events one by one,
// every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/api_client.hpp"

namespace kestrova::testing {

struct ServerSentEvent {
  std::string id;
  std::string event;
  std::string data;
};

class EventStreamClient {
 public:
  // Connects and sends the request; throws when the server cannot be reached
  // or sends no header block within 5 s.
  EventStreamClient(std::uint16_t port, std::string_view token, std::string_view lastEventID = {});
  ~EventStreamClient();
  EventStreamClient(const EventStreamClient&) = delete;
  EventStreamClient& operator=(const EventStreamClient&) = delete;

  int Status() const { return head_.status; }
  std::string Header(std::string_view name) const { return head_.Header(name); }

  // The next event, skipping comments; nullopt when none comes within
  // timeout or the stream ends.
  std::optional<ServerSentEvent> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Events until count have come or timeout passes.
  std::vector<ServerSentEvent> Take(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server ends the stream within timeout (events meanwhile are kept).
  bool EndsWithin(std::chrono::milliseconds timeout);
  // The last id field seen, in an event or a block of its own: what an
  // EventSource sends as Last-Event-ID when it reconnects.
  const std::string& LastEventID() const { return lastEventID_; }
  // Comments and retry fields seen so far, as their lines.
  const std::vector<std::string>& Other() const { return other_; }
  // Every byte of the body so far, unchunked.
  const std::string& Body() const { return body_; }
  // Records what was seen for the contract check, as one exchange.
  void Record() const;
  // Closes the connection from this side.
  void Close();

 private:
  // Reads what arrived, waiting until deadline; false once the stream ended.
  bool read(std::chrono::steady_clock::time_point deadline);
  void unchunk();
  std::optional<ServerSentEvent> parseOne();

  int fd_ = -1;
  bool ended_ = false;
  ApiResponse head_;
  bool chunked_ = false;
  std::string raw_;         // received after the header block, still chunked
  std::string body_;        // the body so far
  std::size_t parsed_ = 0;  // of body_, taken apart into events
  std::vector<std::string> other_;
  std::string lastEventID_;
};

}  // namespace kestrova::testing
