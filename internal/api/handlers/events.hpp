// GET /api/v1/events: the caller's stream of server-sent events. It stays
// open until the access token expires, the client goes away, the instance
// shuts down, or the client falls too far behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/pkg/jwt/manager.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/event_hub.hpp"

namespace kestrova::handlers {

struct EventsOptions {
  // A comment goes out after this much quiet.
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(15);
  // The reconnection delay the client is told.
  std::chrono::milliseconds retry{3000};
  std::size_t maxBufferedBytes = 256 << 10;
};

class EventsHandler {
 public:
  EventsHandler(service::EventHub& hub, const jwt::Manager& jwtManager, EventsOptions options)
      : hub_(hub), jwtManager_(jwtManager), options_(options) {}

  Task<void> StreamEvents(http::ResponseWriter& w, http::Request& r);

 private:
  using Clock = std::chrono::steady_clock;
  struct Opened {
    std::shared_ptr<service::EventStream> stream;
    service::EventHub::Resume resume;
    service::EventMark mark;  // where live delivery began
  };
  // Registers the stream and sets the answer's headers; otherwise answers
  // the error itself.
  Task<std::optional<Opened>> open(http::ResponseWriter& w, http::Request& r, std::int64_t userID);
  // Sends what the client missed, then events as they come, until the stream ends.
  Task<void> follow(Context& ctx, http::StreamingWriter& out, const Opened& opened,
                    Clock::time_point expiry);

  service::EventHub& hub_;
  const jwt::Manager& jwtManager_;
  EventsOptions options_;
};

}  // namespace kestrova::handlers
