// Accept errors that a test has the server meet in place of the kernel's.
// What the server does when it runs out of descriptors (it closes the
// connections idle longest) can then be driven without taking descriptors
// from the whole process, where every other part of it would fail too; and
// a connection can be made to end in the moment between the server finding
// it idle and claiming it.
#pragma once

#include <functional>
#include <utility>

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

  // fn runs on the accept thread each time the server, making room, holds
  // an idle connection it is about to claim, before it claims it.
  void BeforeClaim(std::function<void()> fn) KESTROVA_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    beforeClaim_ = std::move(fn);
  }
  void Claiming() KESTROVA_EXCLUDES(mutex_) {
    std::function<void()> fn;
    {
      MutexLock lock(mutex_);
      fn = beforeClaim_;
    }
    if (fn) {
      fn();
    }
  }

 private:
  Mutex mutex_;
  int error_ KESTROVA_GUARDED_BY(mutex_) = 0;
  int left_ KESTROVA_GUARDED_BY(mutex_) = 0;
  std::function<void()> beforeClaim_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace kestrova::http
