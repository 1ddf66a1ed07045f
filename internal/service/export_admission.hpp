// How often one account may export its data on this instance: one export at
// a time, and one start per interval. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "internal/platform/sync/mutex.hpp"

namespace kestrova::service {

class ExportAdmission {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ExportAdmission(Clock::duration interval = std::chrono::minutes(1))
      : interval_(interval) {}
  ExportAdmission(const ExportAdmission&) = delete;
  ExportAdmission& operator=(const ExportAdmission&) = delete;

  struct Decision {
    bool admitted = false;
    // When refused: the whole seconds until the account may try again, at least 1.
    std::int64_t retryAfterSeconds = 0;
  };
  // Admits an export of the account at now, or says how long it must wait.
  // An admitted export must be given back with Finish.
  Decision Admit(std::int64_t userID, Clock::time_point now) KESTROVA_EXCLUDES(mutex_);
  void Finish(std::int64_t userID) KESTROVA_EXCLUDES(mutex_);

 private:
  struct Entry {
    Clock::time_point started;
    bool running = false;
  };
  // Forgets the accounts that may start again; keeps the table as small as
  // the accounts that exported within the interval.
  void prune(Clock::time_point now) KESTROVA_REQUIRES(mutex_);

  const Clock::duration interval_;
  Mutex mutex_;
  std::unordered_map<std::int64_t, Entry> entries_ KESTROVA_GUARDED_BY(mutex_);
  std::size_t pruneAt_ KESTROVA_GUARDED_BY(mutex_) = 64;
};

}  // namespace kestrova::service
