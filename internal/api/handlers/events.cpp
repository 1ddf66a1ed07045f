#include "internal/api/handlers/events.hpp"

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <memory>
#include <string>

#include "internal/api/handlers/helpers.hpp"
#include "internal/platform/http/sse.hpp"
#include "internal/platform/metrics/event_metrics.hpp"

namespace kestrova::handlers {

namespace {

using Clock = std::chrono::steady_clock;
using service::EncodedEvent;
using service::EventHub;
using service::EventPosition;
using service::EventStream;
using service::StreamEnd;

// When the bearer token of the request stops being valid.
Clock::time_point tokenExpiry(const jwt::Manager& manager, const http::Request& r) {
  std::string_view header = r.Header().Get("Authorization");
  const auto space = header.find(' ');
  auto claims =
      manager.ValidateToken(space == std::string_view::npos ? header : header.substr(space + 1));
  if (!claims || !claims->ExpiresAt) {
    return Clock::time_point::max();
  }
  return Clock::now() + (*claims->ExpiresAt - std::chrono::system_clock::now());
}

// Whether the user hears of the moderation queue; read once, in a frame of
// its own, so that the stream holds no copy of the roles while it stays open.
Task<Result<bool>> isModerator(service::UserService& users, Context& ctx, std::int64_t userID) {
  auto roles = co_await users.GetUserRoles(ctx, userID);
  if (!roles) {
    co_return std::unexpected(std::move(roles.error()));
  }
  for (const auto& role : *roles) {
    if (role.Name == "moderator" || role.Name == "admin") {
      co_return true;
    }
  }
  co_return false;
}

// The first bytes of a stream: the reconnection delay, and a reset when the
// client may have missed events (it fetches afresh, and resumes from `at`
// next time).
std::string opening(std::chrono::milliseconds retry, bool reset, EventPosition at) {
  std::string bytes;
  http::AppendServerSentRetry(bytes, retry);
  if (reset) {
    http::AppendServerSentEvent(bytes, at.id > 0 ? std::to_string(at.id) : std::string(), "reset",
                                "{}");
  }
  return bytes;
}

// What a stream keeps between its sends: little, since many stay open.
constexpr std::size_t kKeptSendBytes = 4096;

// What goes out to one stream: events after the last one sent, in order.
class Sender {
 public:
  explicit Sender(http::StreamingWriter& out) : out_(out) {}

  void Add(const EncodedEvent& event) {
    if (event.position <= last_) {
      return;  // sent already, from the table or live
    }
    last_ = event.position;
    pending_.append(event.wire);
    ++count_;
    const auto lag = std::chrono::system_clock::now() - event.created;
    metrics::EventMetrics::Get().Lag(std::chrono::duration_cast<std::chrono::nanoseconds>(lag));
  }
  void AddRaw(std::string_view bytes) { pending_.append(bytes); }
  void After(EventPosition position) { last_ = std::max(last_, position); }

  // Sends what has been added; false when the client is gone.
  Task<bool> Flush() {
    if (pending_.empty()) {
      co_return true;
    }
    const bool sent = co_await out_.Send(pending_);
    if (sent) {
      metrics::EventMetrics::Get().Delivered(count_);
    }
    pending_.clear();
    if (pending_.capacity() > kKeptSendBytes) {
      pending_.shrink_to_fit();  // after a long catch-up
    }
    count_ = 0;
    co_return sent;
  }

 private:
  http::StreamingWriter& out_;
  EventPosition last_;
  std::string pending_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::optional<std::int64_t> parseLastEventID(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return id;
}

Task<void> EventsHandler::StreamEvents(http::ResponseWriter& w, http::Request& r) {
  auto userID = requireUserID(w, r);
  if (!userID) {
    co_return;
  }
  http::StreamingWriter* out = w.Streaming();
  if (out == nullptr) {
    respondError(w, 500, "streaming is not available");
    co_return;
  }
  // Opening and following are coroutines of their own: what opening needs
  // is gone by the time the stream settles down to wait, many at once.
  std::optional<Opened> opened = co_await open(w, r, *userID);
  if (!opened) {
    co_return;
  }
  struct Leave {
    EventHub& hub;
    const std::shared_ptr<EventStream>& stream;
    ~Leave() { hub.Unregister(stream); }
  } leave{hub_, opened->stream};
  // The client going away (or the connection closing) ends the stream.
  auto gone = r.Ctx().OnCancel([stream = opened->stream] { stream->Close(StreamEnd::ClientGone); });
  const Clock::time_point expiry = tokenExpiry(jwtManager_, r);
  r.DropHeaders();  // read: the stream may stay open for long, many at once
  co_await follow(r.Ctx(), *out, *opened, expiry);
}

Task<std::optional<EventsHandler::Opened>> EventsHandler::open(http::ResponseWriter& w,
                                                               http::Request& r,
                                                               std::int64_t userID) {
  auto moderator = co_await isModerator(userService_, r.Ctx(), userID);
  if (!moderator) {
    respondError(w, 500, "failed to open event stream");
    co_return std::nullopt;
  }
  // Where the client stands: a Last-Event-ID that is not a decimal id counts as none.
  Opened opened;
  if (auto last = parseLastEventID(r.Header().Get("Last-Event-ID"))) {
    auto resolved = co_await hub_.ResolveLastEventID(r.Ctx(), *last);
    if (!resolved) {
      respondError(w, 500, "failed to open event stream");
      co_return std::nullopt;
    }
    opened.resume = *resolved;
  }
  opened.stream = std::make_shared<EventStream>(co_await boost::asio::this_coro::executor, userID,
                                                *moderator, options_.maxBufferedBytes);
  const EventHub::Registration registration = hub_.Register(opened.stream);
  if (registration.admission != EventHub::Admission::Admitted) {
    respondError(w, 503,
                 registration.admission == EventHub::Admission::Full ? "too many open event streams"
                                                                     : "server is shutting down");
    co_return std::nullopt;
  }
  opened.position = registration.position;
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  // nginx passes the stream through as it comes rather than buffering it.
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  co_return opened;
}

Task<void> EventsHandler::follow(Context& ctx, http::StreamingWriter& out, const Opened& opened,
                                 Clock::time_point expiry) {
  EventStream& stream = *opened.stream;
  const EventHub::Resume& resume = opened.resume;
  Sender sender(out);
  sender.AddRaw(
      opening(options_.retry, resume.kind == EventHub::Resume::Kind::Reset, opened.position));
  if (resume.kind == EventHub::Resume::Kind::From) {
    sender.After(resume.from);
    if (resume.from < opened.position) {
      auto missed = co_await hub_.CatchUp(ctx, stream, resume.from, opened.position);
      if (!missed) {
        co_return;  // the client resumes from its last id again
      }
      for (const auto& event : *missed) {
        sender.Add(*event);
      }
    }
  }
  if (!co_await sender.Flush()) {
    co_return;
  }

  // Send events as they come, and a comment when the stream is quiet
  auto nextHeartbeat = Clock::now() + options_.heartbeat;
  for (;;) {
    EventStream::Taken taken = stream.Take();
    for (const auto& event : taken.events) {
      sender.Add(*event);
    }
    if (!co_await sender.Flush() || taken.end != StreamEnd::Open) {
      break;
    }
    const auto now = Clock::now();
    if (now >= expiry) {
      break;  // the client reconnects with a fresh token
    }
    if (now >= nextHeartbeat) {
      std::string comment;
      http::AppendServerSentComment(comment, "keep-alive");
      sender.AddRaw(comment);
      if (!co_await sender.Flush()) {
        break;
      }
      nextHeartbeat = now + options_.heartbeat;
    }
    co_await stream.WaitUntil(std::min(nextHeartbeat, expiry));
  }
}

}  // namespace kestrova::handlers
