// Accept errors that a test has the server meet in place of the kernel's.
// What the server does when it runs out of descriptors (it closes the
// connections idle longest) can then be driven without taking descriptors
// from the whole process, where every other part of it would fail too.
#pragma once

#include "internal/platform/sync/mutex.hpp"

namespace kestrova::http {

class AcceptFaults {
 public:
  // The next count accepts fail with the error number (EMFILE, ENFILE, ...)
  // and leave the waiting connections queued, as the kernel's do.
  void FailNext(int error, int count) KESTROVA_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    error_ = error;
    left_ = count;
  }

  // The error the next accept reports in place of accepting, or 0.
  int Take() KESTROVA_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (left_ == 0) {
      return 0;
    }
    --left_;
    return error_;
  }

 private:
  Mutex mutex_;
  int error_ KESTROVA_GUARDED_BY(mutex_) = 0;
  int left_ KESTROVA_GUARDED_BY(mutex_) = 0;
};

}  // namespace kestrova::http
