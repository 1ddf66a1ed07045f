// The instance's side of live events: it follows the events table from one
// listening connection and hands each event to the open streams of the users
// it concerns, found through a map from user to streams (never by looking at
// every stream). Streams register and leave from their own threads.
//
// Delivery order is (xid, id), read only up to the oldest transaction still
// running, so an event that commits late behind a newer one is never
// skipped. A stream registers at the hub's current position: it gets every
// later event live, and reads the ones between its client's last id and that
// position from the table itself (CatchUp), so none is lost between the two.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/database/db.hpp"
#include "internal/platform/sync/mutex.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/event_stream.hpp"

namespace kestrova::service {

struct EventHubOptions {
  std::size_t maxStreamsPerUser = 8;
  std::size_t maxStreams = 20000;
  std::size_t maxBufferedBytes = 256 << 10;
  std::chrono::nanoseconds retention = std::chrono::hours(24);
  // The longest an event waits for a notification that did not come.
  std::chrono::milliseconds pollInterval{1000};
};

// The SSE bytes of one event row.
EncodedEvent EncodeEvent(const database::EventRow& row);
// The user ids of a row's comma-separated recipients.
std::vector<std::int64_t> ParseRecipients(std::string_view text);
// A position from its xid text and id; nullopt when the text is no xid.
std::optional<EventPosition> ParsePosition(std::string_view xid, std::int64_t id);

class EventHub {
 public:
  // Runs on executor (one thread); queries go through queries.
  EventHub(boost::asio::any_io_executor executor, database::Queries& queries,
           EventHubOptions options);
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Takes the newest settled event as the position streams start from;
  // before it has, no stream may register. On the hub's executor.
  Task<Status> Start();
  // Follows the table from there until Stop. On the hub's executor.
  Task<void> Run();
  // The listening connection is (again) in place, or a notification came:
  // read the table now. On the hub's executor.
  void Poke();
  // Ends every stream and refuses new ones. Any thread.
  void Stop() KESTROVA_EXCLUDES(mutex_);

  enum class Admission { Admitted, Full, Stopped };
  struct Registration {
    Admission admission = Admission::Stopped;
    // Where live delivery begins: events after it come through Push.
    EventPosition position;
  };
  // Any thread. Closes the user's oldest stream when the user has the most
  // allowed; refuses when all streams are taken, or after Stop.
  Registration Register(const std::shared_ptr<EventStream>& stream) KESTROVA_EXCLUDES(mutex_);
  void Unregister(const std::shared_ptr<EventStream>& stream) KESTROVA_EXCLUDES(mutex_);
  // Any thread. Ends every open stream of the user, whose account is gone.
  void CloseUserStreams(std::int64_t userID) KESTROVA_EXCLUDES(mutex_);

  // The events for the stream's user after `after`, up to and including
  // `until`, in order.
  Task<Result<std::vector<std::shared_ptr<const EncodedEvent>>>> CatchUp(Context& ctx,
                                                                         const EventStream& stream,
                                                                         EventPosition after,
                                                                         EventPosition until);

  // What a client's Last-Event-ID stands for.
  struct Resume {
    enum class Kind { Live, From, Reset } kind = Kind::Live;
    EventPosition from;  // for From
  };
  Task<Result<Resume>> ResolveLastEventID(Context& ctx, std::int64_t id);

  // Open streams, for the operations port. Any thread.
  std::size_t OpenStreams() const KESTROVA_EXCLUDES(mutex_);

 private:
  // Reads and delivers what has settled; true when unsettled events wait.
  Task<Result<bool>> deliverSettled();
  void remove(const std::shared_ptr<EventStream>& stream) KESTROVA_REQUIRES(mutex_);

  const boost::asio::any_io_executor executor_;
  database::Queries& queries_;
  const EventHubOptions options_;
  boost::asio::steady_timer wake_;  // on executor_ only
  bool poked_ = false;              // on executor_ only
  bool running_ = true;             // on executor_ only
  EventPosition cursor_;            // on executor_ only: the last event read

  mutable Mutex mutex_;
  bool stopped_ KESTROVA_GUARDED_BY(mutex_) = false;
  // The last event handed to the streams.
  EventPosition position_ KESTROVA_GUARDED_BY(mutex_);
  // Each user's streams, oldest first.
  std::unordered_map<std::int64_t, std::vector<std::shared_ptr<EventStream>>> byUser_
      KESTROVA_GUARDED_BY(mutex_);
  std::unordered_set<std::shared_ptr<EventStream>> moderators_ KESTROVA_GUARDED_BY(mutex_);
  std::size_t open_ KESTROVA_GUARDED_BY(mutex_) = 0;
};

}  // namespace kestrova::service
