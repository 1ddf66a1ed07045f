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
  auto claims = manager.ValidateToken(space == std::string_view::npos ? header
                                                                      : header.substr(space + 1));
  if (!claims || !claims->ExpiresAt) {
    return Clock::time_point::max();
  }
  return Clock::now() + (*claims->ExpiresAt - std::chrono::system_clock::now());
}

bool isModerator(const std::vector<database::Role>& roles) {
  for (const auto& role : roles) {
    if (role.Name == "moderator" || role.Name == "admin") {
      return true;
    }
  }
  return false;
}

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
  const Clock::time_point expiry = tokenExpiry(jwtManager_, r);
  auto roles = co_await userService_.GetUserRoles(r.Ctx(), *userID);
  if (!roles) {
    respondError(w, 500, "failed to open event stream");
    co_return;
  }

  // Where the client stands: a Last-Event-ID that is not a decimal id counts as none.
  EventHub::Resume resume;
  if (auto last = parseLastEventID(r.Header().Get("Last-Event-ID"))) {
    auto resolved = co_await hub_.ResolveLastEventID(r.Ctx(), *last);
    if (!resolved) {
      respondError(w, 500, "failed to open event stream");
      co_return;
    }
    resume = *resolved;
  }

  auto stream = std::make_shared<EventStream>(co_await boost::asio::this_coro::executor, *userID,
                                              isModerator(*roles), options_.maxBufferedBytes);
  const EventHub::Registration registration = hub_.Register(stream);
  if (registration.admission != EventHub::Admission::Admitted) {
    respondError(w, 503, registration.admission == EventHub::Admission::Full
                             ? "too many open event streams"
                             : "server is shutting down");
    co_return;
  }
  struct Leave {
    EventHub& hub;
    const std::shared_ptr<EventStream>& stream;
    ~Leave() { hub.Unregister(stream); }
  } leave{hub_, stream};
  // The client going away (or the connection closing) ends the stream.
  auto gone = r.Ctx().OnCancel([stream] { stream->Close(StreamEnd::ClientGone); });

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  // nginx passes the stream through as it comes rather than buffering it.
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);

  Sender sender(*out);
  std::string opening;
  http::AppendServerSentRetry(opening, options_.retry);
  if (resume.kind == EventHub::Resume::Kind::Reset) {
    // Events may have been missed: the client fetches afresh, and resumes
    // from here next time.
    http::AppendServerSentEvent(opening,
                                registration.position.id > 0
                                    ? std::to_string(registration.position.id)
                                    : std::string(),
                                "reset", "{}");
  }
  sender.AddRaw(opening);
  if (resume.kind == EventHub::Resume::Kind::From) {
    sender.After(resume.from);
    if (resume.from < registration.position) {
      auto missed = co_await hub_.CatchUp(r.Ctx(), *stream, resume.from, registration.position);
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
    EventStream::Taken taken = stream->Take();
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
    co_await stream->WaitUntil(std::min(nextHeartbeat, expiry));
  }
}

}  // namespace kestrova::handlers
