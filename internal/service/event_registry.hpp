// The open event streams of one instance: found by user and, for the
// moderation queue, as a set, never by looking at every stream; who may open
// one more (Admit); and the mark the events handed to them reached. A
// stream registers at that mark under the same lock as events are handed
// out, so it gets every later event and none it covers. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/platform/sync/mutex.hpp"
#include "internal/service/event_admission.hpp"
#include "internal/service/event_mark.hpp"
#include "internal/service/event_observer.hpp"
#include "internal/service/event_stream.hpp"

namespace kestrova::service {

struct EventRegistryLimits {
  std::size_t maxStreamsPerUser = 8;
  std::size_t maxStreams = 20000;
  // After a stream made room for a newer one of its user, further streams of
  // that user are refused this long: longer than a client's retry delay.
  std::chrono::milliseconds replacedHold{10000};
};

// A row of the events table with whom it goes to, and the id its streams
// give it; encoded only when a stream here wants it.
struct AddressedEvent {
  EventPosition position;
  const database::EventRow* row = nullptr;
  std::string id;
  std::vector<std::int64_t> recipients;
  bool toModerators = false;
};

class EventRegistry {
 public:
  // Time as the hub's clock tells it, from that clock's epoch.
  using Time = std::chrono::nanoseconds;
  EventRegistry(EventRegistryLimits limits, EventObserver& observer)
      : limits_(limits), observer_(observer) {}

  struct Registration {
    Admission admission = Admission::Stopped;
    // Where live delivery begins: events it has not seen come through Push.
    EventMark mark;
    // An account changed since `accountChanges` was read: what the stream
    // hears of must be read again (Refresh).
    bool stale = false;
  };
  // Closes the user's oldest stream when the user has the most allowed,
  // unless one made room lately; refuses when all streams are taken, or
  // after Stop. accountChanges: AccountChanges() as read before the
  // stream's audience was.
  Registration Register(const std::shared_ptr<EventStream>& stream, std::uint64_t accountChanges,
                        Time now) KESTROVA_EXCLUDES(mutex_);
  void Unregister(const std::shared_ptr<EventStream>& stream) KESTROVA_EXCLUDES(mutex_);
  // Ends every stream and refuses new ones.
  void Stop() KESTROVA_EXCLUDES(mutex_);

  // Where streams start from, before the first event is handed out.
  void Start(const EventMark& mark) KESTROVA_EXCLUDES(mutex_);
  // Hands the events, in order, to the streams they concern, each encoded
  // once by encode if any stream takes it; `after` is the mark they reach.
  void Deliver(std::span<const AddressedEvent> events,
               EncodedEvent (*encode)(const database::EventRow&, std::string_view id),
               const EventMark& after) KESTROVA_EXCLUDES(mutex_);
  // Moves the mark past events that go to no stream.
  void Pass(const EventMark& mark) KESTROVA_EXCLUDES(mutex_);

  // An account change is being acted on; whether the user has streams here.
  bool AccountChanging(std::int64_t userID) KESTROVA_EXCLUDES(mutex_);
  std::uint64_t AccountChanges() const KESTROVA_EXCLUDES(mutex_);
  // Applies what the account may hear of now to all of its streams, or to
  // one registered stream: an inactive account's streams end.
  void Apply(std::int64_t userID, const database::EventAudienceRow& audience)
      KESTROVA_EXCLUDES(mutex_);
  void Refresh(const std::shared_ptr<EventStream>& stream,
               const database::EventAudienceRow& audience) KESTROVA_EXCLUDES(mutex_);
  // Ends every stream of the user's at once.
  void EndStreamsOf(std::int64_t userID) KESTROVA_EXCLUDES(mutex_);

  std::size_t Open() const KESTROVA_EXCLUDES(mutex_);

 private:
  void remove(const std::shared_ptr<EventStream>& stream) KESTROVA_REQUIRES(mutex_);
  void setModerator(const std::shared_ptr<EventStream>& stream, bool moderator)
      KESTROVA_REQUIRES(mutex_);
  bool replacedLately(std::int64_t userID, Time now) KESTROVA_REQUIRES(mutex_);

  const EventRegistryLimits limits_;
  EventObserver& observer_;
  mutable Mutex mutex_;
  bool stopped_ KESTROVA_GUARDED_BY(mutex_) = false;
  // How far the events handed to the streams reached.
  EventMark mark_ KESTROVA_GUARDED_BY(mutex_);
  // Each user's streams, oldest first.
  std::unordered_map<std::int64_t, std::vector<std::shared_ptr<EventStream>>> byUser_
      KESTROVA_GUARDED_BY(mutex_);
  std::unordered_set<std::shared_ptr<EventStream>> moderators_ KESTROVA_GUARDED_BY(mutex_);
  std::size_t open_ KESTROVA_GUARDED_BY(mutex_) = 0;
  // When a stream of each user's last made room for a newer one.
  std::unordered_map<std::int64_t, Time> replaced_ KESTROVA_GUARDED_BY(mutex_);
  std::uint64_t accountChanges_ KESTROVA_GUARDED_BY(mutex_) = 0;
};

}  // namespace kestrova::service
