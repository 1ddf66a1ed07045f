#include "internal/platform/pg/canceller.hpp"

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "internal/platform/sync/mutex.hpp"

namespace kestrova::pg::detail {

namespace {

class Canceller {
 public:
  bool Queue(std::shared_ptr<pg_cancel> request) KESTROVA_EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (queue_.size() >= kCancelQueue) {
        return false;
      }
      queue_.push_back(std::move(request));
      // The threads live as long as the process; they only ever wait for
      // work, so nothing needs to stop them at exit.
      if (started_ < kCancelThreads && started_ < static_cast<int>(queue_.size()) + busy_) {
        ++started_;
        std::thread([this] { Serve(); }).detach();
      }
    }
    ready_.notify_one();
    return true;
  }

 private:
  void Serve() KESTROVA_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (true) {
      while (queue_.empty()) {
        ready_.wait(lock);
      }
      std::shared_ptr<pg_cancel> request = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      char message[256];
      PQcancel(request.get(), message, sizeof message);
      request.reset();
      lock.lock();
      --busy_;
    }
  }

  Mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::shared_ptr<pg_cancel>> queue_ KESTROVA_GUARDED_BY(mutex_);
  int started_ KESTROVA_GUARDED_BY(mutex_) = 0;
  int busy_ KESTROVA_GUARDED_BY(mutex_) = 0;
};

}  // namespace

bool QueueCancel(std::shared_ptr<pg_cancel> request) {
  // Never destroyed: detached threads may still be using it at exit.
  static Canceller* canceller = new Canceller;
  return canceller->Queue(std::move(request));
}

}  // namespace kestrova::pg::detail
