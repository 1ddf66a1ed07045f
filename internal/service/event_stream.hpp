// One open event stream of one user, as the hub and the stream's own
// connection share it. The hub pushes events from its thread; the connection's
// coroutine, on the stream's executor, takes them and sends them.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/sync/mutex.hpp"
#include "internal/platform/task.hpp"
#include "internal/repository/event_repository.hpp"

namespace kestrova::service {

// Where an event stands in delivery order: by writing transaction, then id.
// Every event before a settled one has committed or never will.
using EventPosition = repository::EventPosition;

// An event encoded once for every stream it goes to.
struct EncodedEvent {
  EventPosition position;
  std::string wire;  // the server-sent event, ending in its blank line
  std::chrono::system_clock::time_point created;
};

// Why a stream ended. The legal moves: Open -> any other, once.
enum class StreamEnd { Open, Overflow, Replaced, Shutdown, ClientGone, AccountClosed };

class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(boost::asio::any_io_executor executor, std::int64_t userID, bool moderator,
              std::size_t maxBufferedBytes);

  std::int64_t UserID() const { return userID_; }
  // Whether the user hears of the moderation queue; it changes with the
  // account's roles while the stream stays open. Any thread.
  bool Moderator() const { return moderator_.load(std::memory_order_relaxed); }
  void SetModerator(bool moderator) { moderator_.store(moderator, std::memory_order_relaxed); }

  // Any thread. Queues the event; a stream whose queue would pass its bound
  // ends with Overflow instead, and the events it drops are counted.
  std::size_t Push(std::shared_ptr<const EncodedEvent> event) KESTROVA_EXCLUDES(mutex_);
  // Any thread. Ends the stream, unless it has ended already.
  void Close(StreamEnd why) KESTROVA_EXCLUDES(mutex_);

  struct Taken {
    std::vector<std::shared_ptr<const EncodedEvent>> events;
    StreamEnd end = StreamEnd::Open;
  };
  // On the stream's executor: what has arrived, and whether the stream has ended.
  Taken Take() KESTROVA_EXCLUDES(mutex_);
  // On the stream's executor: waits until something arrives, the stream
  // ends, or deadline passes.
  Task<void> WaitUntil(std::chrono::steady_clock::time_point deadline) KESTROVA_EXCLUDES(mutex_);

 private:
  // Wakes the waiting coroutine once per batch pushed.
  void wake() KESTROVA_REQUIRES(mutex_);

  const std::int64_t userID_;
  std::atomic<bool> moderator_;
  const std::size_t maxBufferedBytes_;
  boost::asio::steady_timer timer_;  // on the stream's executor only

  Mutex mutex_;
  std::vector<std::shared_ptr<const EncodedEvent>> queue_ KESTROVA_GUARDED_BY(mutex_);
  std::size_t queuedBytes_ KESTROVA_GUARDED_BY(mutex_) = 0;
  StreamEnd end_ KESTROVA_GUARDED_BY(mutex_) = StreamEnd::Open;
  bool wakePosted_ KESTROVA_GUARDED_BY(mutex_) = false;
};

}  // namespace kestrova::service
