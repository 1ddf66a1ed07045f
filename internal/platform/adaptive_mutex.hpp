// A mutex that spins briefly before it sleeps, for a lock that many threads
// take often and hold only for a few steps: there a waiter usually gets it
// within the spin, and sleeping and waking on the futex would cost more than
// the wait itself.
#pragma once

#include <pthread.h>

#include "internal/platform/sync/thread_annotations.hpp"

namespace kestrova {

class KESTROVA_CAPABILITY("mutex") AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() KESTROVA_ACQUIRE() { pthread_mutex_lock(&mutex_); }
  bool try_lock() KESTROVA_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() KESTROVA_RELEASE() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace kestrova
