/*
 * An open-addressing hash table with linear probing over atomic entry pointers. Find publishes a
 * filled entry by compare-and-swap, and acquire loads in Find and Snapshot make its labels visible
 * along with the pointer. Entries stay unchanged until the destructor, so a probe can stop at the
 * first empty slot and Snapshot can return pointers into them.
 */
#include "internal/platform/metrics/series_table.hpp"

#include <algorithm>
#include <bit>
#include <functional>

namespace kestrova::metrics {

// A capacity of 100 gives 128 slots and mask 127; 0 is raised to 1.
SeriesTable::SeriesTable(std::size_t labelCount, std::size_t capacity)
    : labelCount_(labelCount),
      mask_(std::bit_ceil(std::max<std::size_t>(capacity, 1)) - 1),
      slots_(std::make_unique<std::atomic<Entry*>[]>(mask_ + 1)) {}

SeriesTable::~SeriesTable() {
  for (std::size_t i = 0; i <= mask_; ++i) {
    delete slots_[i].load(std::memory_order_acquire);
  }
}

bool SeriesTable::matches(const Entry& entry,
                          std::span<const std::string_view> labels) const noexcept {
  for (std::size_t i = 0; i < labelCount_; ++i) {
    if (entry.labels[i] != labels[i]) {
      return false;
    }
  }
  return true;
}

std::optional<std::size_t> SeriesTable::Find(std::span<const std::string_view> labels) noexcept {
  std::size_t hash = 0;
  for (std::string_view label : labels.first(labelCount_)) {
    hash = hash * 31 + std::hash<std::string_view>{}(label);
  }
  // Probing wraps: with mask 7 and hash 14 it visits slots 6, 7, 0 and so on.
  for (std::size_t probe = 0; probe <= mask_; ++probe) {
    const std::size_t slot = (hash + probe) & mask_;
    Entry* entry = slots_[slot].load(std::memory_order_acquire);
    if (entry == nullptr) {
      // First use of this label set (or of this slot): claim it.
      std::unique_ptr<Entry> fresh;
      // Find is noexcept, so a failed allocation becomes nullopt, as for a full table.
      try {
        fresh = std::make_unique<Entry>();
        fresh->labels.assign(labels.begin(), labels.begin() + labelCount_);
      } catch (...) {
        return std::nullopt;
      }
      if (slots_[slot].compare_exchange_strong(entry, fresh.get(), std::memory_order_acq_rel)) {
        fresh.release();
        return slot;
      }
      // Another thread took the slot first; entry now holds its series.
    }
    // Also checked after a lost race, so two threads adding equal labels share one slot.
    if (matches(*entry, labels)) {
      return slot;
    }
  }
  return std::nullopt;
}

std::vector<SeriesTable::Series> SeriesTable::Snapshot() const {
  std::vector<Series> out;
  // A series added during this walk may be missed.
  for (std::size_t slot = 0; slot <= mask_; ++slot) {
    if (const Entry* entry = slots_[slot].load(std::memory_order_acquire)) {
      out.push_back({slot, &entry->labels});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Series& a, const Series& b) { return *a.labels < *b.labels; });
  return out;
}

}  // namespace kestrova::metrics
