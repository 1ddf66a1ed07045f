#include "internal/service/export_admission.hpp"

#include <algorithm>

namespace kestrova::service {

ExportAdmission::Decision ExportAdmission::Admit(std::int64_t userID, Clock::time_point now) {
  MutexLock lock(mutex_);
  if (entries_.size() >= pruneAt_) {
    prune(now);
    pruneAt_ = std::max<std::size_t>(64, entries_.size() * 2);
  }
  auto [at, fresh] = entries_.try_emplace(userID, Entry{now, true});
  if (fresh) {
    return Decision{.admitted = true};
  }
  Entry& entry = at->second;
  const Clock::time_point next = entry.started + interval_;
  if (entry.running || now < next) {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(next - now).count();
    return Decision{.admitted = false, .retryAfterSeconds = std::max<std::int64_t>(1, wait)};
  }
  entry = Entry{now, true};
  return Decision{.admitted = true};
}

void ExportAdmission::Finish(std::int64_t userID) {
  MutexLock lock(mutex_);
  if (auto at = entries_.find(userID); at != entries_.end()) {
    at->second.running = false;
  }
}

void ExportAdmission::prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) {
    return !item.second.running && item.second.started + interval_ <= now;
  });
}

}  // namespace kestrova::service
