#include "internal/api/handlers/events.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <memory>
#include <string>

#include "internal/api/handlers/helpers.hpp"
#include "internal/platform/http/sse.hpp"
#include "internal/platform/log/logger.hpp"
#include "internal/service/event_stream_gate.hpp"

namespace kestrova::handlers {

namespace {

using Clock = std::chrono::steady_clock;
using service::EncodedEvent;
using service::EventHub;
using service::EventMark;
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

// The first bytes of a stream: the reconnection delay, and the stream's
// mark, so that a client reconnecting before any event has come resumes
// from there rather than from now. A client that may have missed events
// gets a reset instead (it fetches afresh, and resumes from `at` next time);
// one that resumes carries its own mark already.
std::string opening(std::chrono::milliseconds retry, EventHub::Resume::Kind resume,
                    const EventMark& at) {
  std::string bytes;
  http::AppendServerSentRetry(bytes, retry);
  switch (resume) {
    case EventHub::Resume::Kind::Reset:
      http::AppendServerSentEvent(bytes, service::FormatEventID(at.cursor.id, at), "reset", "{}");
      break;
    case EventHub::Resume::Kind::Live:
      http::AppendServerSentPosition(bytes, service::FormatEventID(at.cursor.id, at));
      break;
    case EventHub::Resume::Kind::From:
      break;
  }
  return bytes;
}

// A stream that could not be opened for want of a resource (descriptors,
// database connections) is told in the log, once per interval.
constexpr auto kOpenFailureLogInterval = std::chrono::seconds(10);

void logOpenFailure(const Error& error) {
  static std::atomic<Clock::rep> next{0};
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep due = next.load(std::memory_order_relaxed);
  if (now < due ||
      !next.compare_exchange_strong(
          due, now + std::chrono::duration_cast<Clock::duration>(kOpenFailureLogInterval).count(),
          std::memory_order_relaxed)) {
    return;
  }
  log::Print("Failed to open event stream: " + error.message());
}

// What a stream keeps between its sends: little, since many stay open.
constexpr std::size_t kKeptSendBytes = 4096;

// What goes out to one stream: the events its client has not seen, in
// the order they come.
class Sender {
 public:
  Sender(http::StreamingWriter& out, service::EventObserver& observer)
      : out_(out), observer_(observer) {}

  void Add(const EncodedEvent& event) {
    if (seen_ && seen_->Seen(event.position)) {
      return;  // the client had it from another instance, further on
    }
    pending_.append(event.wire);
    ++count_;
    const auto lag = std::chrono::system_clock::now() - event.created;
    observer_.Lag(std::chrono::duration_cast<std::chrono::nanoseconds>(lag));
  }
  void AddRaw(std::string_view bytes) { pending_.append(bytes); }
  // What the client has seen already.
  void Seen(const EventMark* mark) { seen_ = mark; }

  // Sends what has been added; false when the client is gone.
  Task<bool> Flush() {
    if (pending_.empty()) {
      co_return true;
    }
    const bool sent = co_await out_.Send(pending_);
    if (sent) {
      observer_.Delivered(count_);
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
  service::EventObserver& observer_;
  const EventMark* seen_ = nullptr;
  std::string pending_;
  std::uint64_t count_ = 0;
};

}  // namespace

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
  // is gone by the time the stream settles down to wait, many at once. A
  // few open at a time on each thread, however many clients come at once.
  service::StreamReadGate::Pass opening = co_await service::StreamReadGate::OfThisThread().Enter();
  std::optional<Opened> opened = co_await open(w, r, *userID);
  opening.Leave();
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
  // What the account may hear of, read before registering; an account
  // change acted on meanwhile makes the hub say so, and it is read again.
  const std::uint64_t changes = hub_.AccountChanges();
  auto audience = co_await hub_.Audience(r.Ctx(), userID);
  if (!audience) {
    logOpenFailure(audience.error());
    respondError(w, 500, "failed to open event stream");
    co_return std::nullopt;
  }
  if (!audience->Active) {
    respondError(w, 403, "account is not active");
    co_return std::nullopt;
  }
  // Where the client stands: a Last-Event-ID that is not an event id counts as none.
  Opened opened;
  if (auto last = service::ParseEventID(r.Header().Get("Last-Event-ID"), hub_.MaxGaps())) {
    auto resolved = co_await hub_.ResolveLastEventID(r.Ctx(), *last);
    if (!resolved) {
      logOpenFailure(resolved.error());
      respondError(w, 500, "failed to open event stream");
      co_return std::nullopt;
    }
    opened.resume = *resolved;
  }
  opened.stream = std::make_shared<EventStream>(co_await boost::asio::this_coro::executor, userID,
                                                audience->Moderator, options_.maxBufferedBytes);
  const EventHub::Registration registration = hub_.Register(opened.stream, changes);
  switch (registration.admission) {
    case service::Admission::Admitted:
    case service::Admission::ReplaceOldest:
      break;
    case service::Admission::UserBusy:
      // Not retried by an EventSource client: a stream of this user's made
      // room for a newer one a moment ago, and this is likely its reconnect.
      respondError(w, 429, "too many open event streams for this account");
      co_return std::nullopt;
    case service::Admission::Full:
      respondError(w, 503, "too many open event streams");
      co_return std::nullopt;
    case service::Admission::Stopped:
      respondError(w, 503, "server is shutting down");
      co_return std::nullopt;
  }
  if (registration.stale) {
    auto again = co_await hub_.Audience(r.Ctx(), userID);
    if (!again) {
      hub_.Unregister(opened.stream);
      logOpenFailure(again.error());
      respondError(w, 500, "failed to open event stream");
      co_return std::nullopt;
    }
    hub_.Refresh(opened.stream, *again);
  }
  opened.mark = registration.mark;
  if (opened.resume.kind == EventHub::Resume::Kind::From) {
    // From too far back the client refetches rather than replays.
    auto tooFar =
        co_await hub_.TooFarBack(r.Ctx(), *opened.stream, opened.resume.from, opened.mark);
    if (!tooFar) {
      hub_.Unregister(opened.stream);
      logOpenFailure(tooFar.error());
      respondError(w, 500, "failed to open event stream");
      co_return std::nullopt;
    }
    if (*tooFar) {
      opened.resume = EventHub::Resume{.kind = EventHub::Resume::Kind::Reset, .from = {}};
    }
  }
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
  Sender sender(out, hub_.Observer());
  sender.AddRaw(opening(options_.retry, resume.kind, opened.mark));
  if (resume.kind == EventHub::Resume::Kind::From) {
    // What the client missed, a page at a time: the next page is read once
    // the last has gone out, so a client that does not read holds one page.
    // What comes live afterwards the hub's mark had not seen; the client may
    // have, from an instance further on.
    sender.Seen(&resume.from);
    EventPosition after;
    for (;;) {
      service::StreamReadGate::Pass reading =
          co_await service::StreamReadGate::OfThisThread().Enter();
      auto missed = co_await hub_.CatchUpPage(ctx, stream, resume.from, opened.mark, after);
      reading.Leave();
      if (!missed) {
        co_return;  // the client resumes from its last id again
      }
      for (const auto& event : *missed) {
        sender.Add(*event);
        after = event->position;
      }
      if (!co_await sender.Flush()) {
        co_return;
      }
      if (missed->size() < static_cast<std::size_t>(EventHub::kCatchUpPage)) {
        break;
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
