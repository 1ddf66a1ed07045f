// A piece of work for the CPU pool, reported to an observer: queued from its
// making until it starts, running while it runs, and its duration when it
// ends. Work dropped before it ran leaves the queue.
#pragma once

#include <chrono>
#include <utility>

#include "internal/platform/cpu/observer.hpp"

namespace kestrova::cpu {

template <class F>
class CountedWork {
 public:
  // With a null observer nothing is reported.
  CountedWork(Observer* observer, Work work, F fn)
      : observer_(observer), work_(work), fn_(std::move(fn)) {
    if (observer_ != nullptr) {
      observer_->Queued(work_, 1);
    }
  }
  CountedWork(CountedWork&& other) noexcept
      : observer_(std::exchange(other.observer_, nullptr)),
        work_(other.work_),
        fn_(std::move(other.fn_)) {}
  CountedWork& operator=(CountedWork&&) = delete;
  ~CountedWork() {
    if (observer_ != nullptr) {
      observer_->Queued(work_, -1);
    }
  }

  auto operator()() {
    Observer* const observer = std::exchange(observer_, nullptr);
    if (observer == nullptr) {
      return fn_();
    }
    observer->Queued(work_, -1);
    observer->Running(work_, 1);
    struct Done {
      Observer& observer;
      Work work;
      std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
      ~Done() {
        observer.Running(work, -1);
        observer.Took(work, std::chrono::steady_clock::now() - started);
      }
    } done{*observer, work_};
    return fn_();
  }

 private:
  Observer* observer_;
  Work work_;
  F fn_;
};

}  // namespace kestrova::cpu
