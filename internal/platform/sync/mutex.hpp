// The locks of the process, as capabilities the compiler can check: `Mutex`
// (a std::mutex) and `MutexLock`, the one way to hold either it or an
// `AdaptiveMutex` for a scope. A condition variable waits on a MutexLock
// through std::condition_variable_any.
#pragma once

#include <mutex>

#include "internal/platform/sync/thread_annotations.hpp"

namespace kestrova {

class KESTROVA_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KESTROVA_ACQUIRE() { mutex_.lock(); }
  bool try_lock() KESTROVA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() KESTROVA_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a lock for its scope. `unlock` and `lock` exist for a condition
// variable's wait (it is BasicLockable); code never hands a MutexLock to a
// callee to release.
template <class Lockable>
class KESTROVA_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Lockable& mutex) KESTROVA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() KESTROVA_RELEASE() {
    if (held_) {
      mutex_.unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() KESTROVA_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() KESTROVA_RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Lockable& mutex_;
  bool held_ = true;
};

}  // namespace kestrova
