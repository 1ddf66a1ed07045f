#include "internal/service/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "internal/platform/check.hpp"

namespace kestrova::service {

namespace asio = boost::asio;

EventStream::EventStream(asio::any_io_executor executor, std::int64_t userID, bool moderator,
                         std::size_t maxBufferedBytes)
    : userID_(userID),
      moderator_(moderator),
      maxBufferedBytes_(maxBufferedBytes),
      timer_(std::move(executor)) {}

std::size_t EventStream::Push(std::shared_ptr<const EncodedEvent> event) {
  MutexLock lock(mutex_);
  if (end_ != StreamEnd::Open) {
    return 0;
  }
  std::size_t dropped = 0;
  if (queuedBytes_ + event->wire.size() > maxBufferedBytes_) {
    // The client does not read: what it missed stays in the table, and it
    // resumes from the last id it has.
    end_ = StreamEnd::Overflow;
    dropped = queue_.size() + 1;
    queue_.clear();
    queuedBytes_ = 0;
  } else {
    queuedBytes_ += event->wire.size();
    queue_.push_back(std::move(event));
  }
  wake();
  return dropped;
}

void EventStream::Close(StreamEnd why) {
  KESTROVA_ASSERT(why != StreamEnd::Open, "a stream is closed for a reason");
  MutexLock lock(mutex_);
  if (end_ != StreamEnd::Open) {
    return;
  }
  end_ = why;
  wake();
}

void EventStream::wake() {
  if (wakePosted_) {
    return;
  }
  wakePosted_ = true;
  // The timer belongs to the stream's thread: the wake-up runs there, after
  // the coroutine has either started its wait (which it cancels) or will
  // look at the queue before waiting.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

EventStream::Taken EventStream::Take() {
  MutexLock lock(mutex_);
  Taken taken;
  taken.events.swap(queue_);
  queuedBytes_ = 0;
  taken.end = end_;
  wakePosted_ = false;
  return taken;
}

Task<void> EventStream::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  {
    MutexLock lock(mutex_);
    if (!queue_.empty() || end_ != StreamEnd::Open) {
      co_return;
    }
    // A wake-up already on its way would cancel a wait that has not begun.
    wakePosted_ = false;
  }
  timer_.expires_at(deadline);
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace kestrova::service
