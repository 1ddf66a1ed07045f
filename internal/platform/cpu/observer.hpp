// What the CPU pool reports about the work it runs: how much waits for a
// thread, how much runs, and how long each piece took. The service's
// metrics implement it and are installed as InstalledObserver<cpu::Observer>
// when they count; with none installed, work runs uncounted, without
// reading the clock.
#pragma once

#include <chrono>

namespace kestrova::cpu {

// The kinds of work the pool runs, as they are counted.
enum class Work { kPasswordHash, kPasswordVerify };

class Observer {
 public:
  virtual ~Observer() = default;
  // One piece of work joined (delta 1) or left (-1) the queue.
  virtual void Queued(Work work, int delta) noexcept = 0;
  // One piece of work began (delta 1) or ended (-1) on a thread.
  virtual void Running(Work work, int delta) noexcept = 0;
  virtual void Took(Work work, std::chrono::nanoseconds took) noexcept = 0;
};

}  // namespace kestrova::cpu
