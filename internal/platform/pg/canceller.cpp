#include "internal/platform/pg/canceller.hpp"

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrova::pg::detail {

namespace {

class Canceller {
 public:
  bool Queue(std::shared_ptr<pg_cancel> request) {
    {
      std::lock_guard lock(mutex_);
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
  void Serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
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

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<pg_cancel>> queue_;
  int started_ = 0;
  int busy_ = 0;
};

}  // namespace

bool QueueCancel(std::shared_ptr<pg_cancel> request) {
  // Never destroyed: detached threads may still be using it at exit.
  static Canceller* canceller = new Canceller;
  return canceller->Queue(std::move(request));
}

}  // namespace kestrova::pg::detail
