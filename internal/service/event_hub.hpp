// The instance's side of live events: it follows the events table from one
// listening connection and hands each event to the registry of open streams
// (EventRegistry), which finds the streams of the users it concerns. Streams
// register and leave from their own threads.
//
// Every read takes each committed event past the hub's mark (EventMark): the
// events after its cursor in (xid, id) order, and those of the transactions
// it remembers below the cursor, which were still running when the cursor
// passed them (events_running). Such a transaction is forgotten once it has
// ended and its events have been taken; its events are handed out when it
// commits, after the later ones that came first. A long transaction so holds
// back only its own events. At most maxGaps transactions are remembered: one
// more would stop the cursor until one ends, as if they were all one long
// transaction, and nothing is lost.
//
// A stream registers at the hub's current mark: it gets every event the mark
// has not seen live, and reads the ones between its client's id and that
// mark from the table itself (CatchUpPage), so none is lost between the two
// and none comes twice.
//
// The hub reads the table when this instance has written (Changed), when
// another instance says it has (Poke, from the listening connection), and
// every poll interval for writes made outside the service. After a write of
// its own it tells the other instances with one notification, outside any
// write transaction, at most once per fold interval.
//
// "account.changed" rows go to no client: the hub re-reads the account and
// ends its streams, or widens or narrows what they hear of the moderation
// queue.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/models.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/event_repository.hpp"
#include "internal/service/change_signal.hpp"
#include "internal/service/event_mark.hpp"
#include "internal/service/event_observer.hpp"
#include "internal/service/event_registry.hpp"
#include "internal/service/event_stream.hpp"

namespace kestrova::service {

struct EventHubOptions {
  std::size_t maxStreamsPerUser = 8;
  std::size_t maxStreams = 20000;
  std::size_t maxBufferedBytes = 256 << 10;
  std::chrono::nanoseconds retention = std::chrono::hours(24);
  // The longest an event waits for a notification that did not come.
  std::chrono::milliseconds pollInterval{1000};
  // After a stream made room for a newer one of its user, further streams of
  // that user are refused this long: longer than a client's retry delay.
  std::chrono::milliseconds replacedHold{10000};
  // The most of a stream's missed events a resume replays; from further
  // back the client gets a reset and refetches.
  std::int64_t maxCatchUp = 10000;
  // The least time between two notifications to the other instances.
  std::chrono::milliseconds notifyFold{5};
  // The most transactions still running below the cursor that the hub
  // remembers; each one lengthens the ids of the events after it.
  std::size_t maxGaps = 128;
};

// The SSE bytes of one event row, under the id its streams give it.
EncodedEvent EncodeEvent(const database::EventRow& row, std::string_view id);
// The user ids of a row's comma-separated recipients.
std::vector<std::int64_t> ParseRecipients(std::string_view text);
// A position from its xid text and id; nullopt when the text is no xid.
std::optional<EventPosition> ParsePosition(std::string_view xid, std::int64_t id);

// Store reads the table as repository::EventRepository does; Clock times
// the hub's waits. The service builds it on the repository and the steady
// clock (EventHub); tests on twins of both in memory.
template <class Store, class Clock>
class BasicEventHub final : public ChangeSignal {
 public:
  // Runs on executor (one thread); reads go through events; reports to
  // observer, which outlives it.
  BasicEventHub(boost::asio::any_io_executor executor, Store& events, EventHubOptions options,
                EventObserver& observer = NoEventObserver());
  BasicEventHub(const BasicEventHub&) = delete;
  BasicEventHub& operator=(const BasicEventHub&) = delete;

  // Takes the newest settled event, and what has committed past it, as the
  // mark streams start from;
  // before it has, no stream may register. On the hub's executor.
  Task<Status> Start();
  // Follows the table from there until Stop. On the hub's executor.
  Task<void> Run();
  // The listening connection is (again) in place, or a notification came:
  // read the table now. On the hub's executor.
  void Poke();
  // This instance committed a write: read the table now, and tell the other
  // instances. Any thread.
  void Changed() override;
  // The listening connection has (again) taken LISTEN: read the table. On
  // the hub's executor.
  void Listening();
  // A notification arrived: read the table, and notifications do reach the
  // listening connection. On the hub's executor.
  void Notified();
  // The listening connection's probe came back (Heard) or did not (Unheard,
  // as behind a pooler in transaction mode): whether notifications reach
  // it. On the hub's executor.
  void Heard();
  void Unheard();
  // Ends every stream and refuses new ones. Any thread.
  void Stop();

  using Registration = EventRegistry::Registration;
  // Any thread. Closes the user's oldest stream when the user has the most
  // allowed, unless one made room lately; refuses when all streams are
  // taken, or after Stop. accountChanges: AccountChanges() as read before
  // the stream's audience was.
  Registration Register(const std::shared_ptr<EventStream>& stream, std::uint64_t accountChanges);
  void Unregister(const std::shared_ptr<EventStream>& stream);
  // Ends every stream of the user's at once, as when the account goes. Any thread.
  void EndStreamsOf(std::int64_t userID);

  // What the user may hear of now. Any thread.
  Task<Result<database::EventAudienceRow>> Audience(Context& ctx, std::int64_t userID);
  // How many account changes the hub has acted on. Any thread.
  std::uint64_t AccountChanges() const;
  // Applies an audience read again to a registered stream. Any thread.
  void Refresh(const std::shared_ptr<EventStream>& stream,
               const database::EventAudienceRow& audience);

  // The events for the stream's user that `until` has seen and `from` has
  // not, after `after`, in (xid, id) order, each under the id of the mark it
  // leaves the client at; at most one page: fewer than a page means the end.
  Task<Result<std::vector<std::shared_ptr<const EncodedEvent>>>> CatchUpPage(
      Context& ctx, const EventStream& stream, const EventMark& from, const EventMark& until,
      EventPosition after);
  static constexpr std::int32_t kCatchUpPage = 200;
  // Whether more of the user's events lie between the two than a resume replays.
  Task<Result<bool>> TooFarBack(Context& ctx, const EventStream& stream, const EventMark& from,
                                const EventMark& until);

  // What a client's Last-Event-ID stands for.
  struct Resume {
    enum class Kind { Live, From, Reset } kind = Kind::Live;
    EventMark from;  // for From
  };
  Task<Result<Resume>> ResolveLastEventID(Context& ctx, const ClientEventID& id);
  // The ids a client may name at most in its Last-Event-ID.
  std::size_t MaxGaps() const { return options_.maxGaps; }

  // Open streams, for the operations port. Any thread.
  std::size_t OpenStreams() const;
  // What the hub and its streams report to. Any thread.
  EventObserver& Observer() const { return observer_; }
  // Whether the listening connection was found not to receive notifications.
  // On the hub's executor.
  bool NotificationsMissing() const { return notificationsMissing_; }

 private:
  // Reads and delivers what has committed; true when events wait for the
  // remembered transactions to end.
  Task<Result<bool>> deliverCommitted();
  // Moves the mark to the forward event at `to`, remembering what was running
  // below it; false when that would pass maxGaps.
  bool advance(EventPosition to, const std::vector<std::uint64_t>& running);
  // Re-reads an account named by an account change and applies it.
  Task<void> accountChanged(std::int64_t userID);

  const boost::asio::any_io_executor executor_;
  Store& events_;
  const EventHubOptions options_;
  EventObserver& observer_;
  EventRegistry registry_;
  boost::asio::basic_waitable_timer<Clock> wake_;  // on executor_ only
  bool poked_ = false;                             // on executor_ only
  bool running_ = true;                            // on executor_ only
  EventMark mark_;                                 // on executor_ only: how far the reads came
  // A notification to the other instances is due, and when it may go.
  bool notifyWanted_ = false;               // on executor_ only
  typename Clock::time_point nextNotify_;   // on executor_ only
  std::atomic<bool> changePending_{false};  // a Changed() on its way
  bool notificationsMissing_ = false;       // on executor_ only
};

using EventHub = BasicEventHub<repository::EventRepository, std::chrono::steady_clock>;
extern template class BasicEventHub<repository::EventRepository, std::chrono::steady_clock>;

}  // namespace kestrova::service
