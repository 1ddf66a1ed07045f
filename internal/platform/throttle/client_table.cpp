#include "internal/platform/throttle/client_table.hpp"

#include <bit>
#include <cstring>

#include "internal/platform/check.hpp"

namespace kestrova::throttle {

namespace {

std::uint64_t mix(std::uint64_t x) noexcept {
  // splitmix64's finaliser.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

ClientTable::ClientTable(std::size_t capacity, std::uint64_t hashSeed)
    : slots_(std::bit_ceil(capacity * 2), kNone), mask_(slots_.size() - 1), seed_(hashSeed) {
  KESTROVA_ASSERT(capacity > 0 && capacity < kNone, "a client table holds at least one client");
  // Every entry is made now; Take only overwrites them.
  entries_.assign(capacity,
                  Entry{.key = {}, .bucket = TokenBucket(TokenBucket::Clock::time_point{})});
}

std::uint64_t ClientTable::Hash(const net::IPAddress& key, std::uint64_t seed) noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  return mix(mix(high ^ seed) ^ low);
}

std::size_t ClientTable::home(const net::IPAddress& key) const noexcept {
  return static_cast<std::size_t>(Hash(key, seed_)) & mask_;
}

std::uint32_t ClientTable::find(const net::IPAddress& key) const noexcept {
  for (std::size_t slot = home(key);; slot = (slot + 1) & mask_) {
    const std::uint32_t index = slots_[slot];
    if (index == kNone || entries_[index].key == key) {
      return index;
    }
  }
}

bool ClientTable::Holds(const net::IPAddress& key) const noexcept {
  return find(key) != kNone;
}

void ClientTable::unlink(std::uint32_t index) noexcept {
  Entry& entry = entries_[index];
  (entry.newer == kNone ? newest_ : entries_[entry.newer].older) = entry.older;
  (entry.older == kNone ? oldest_ : entries_[entry.older].newer) = entry.newer;
  entry.newer = entry.older = kNone;
}

void ClientTable::pushNewest(std::uint32_t index) noexcept {
  Entry& entry = entries_[index];
  entry.older = newest_;
  entry.newer = kNone;
  (newest_ == kNone ? oldest_ : entries_[newest_].newer) = index;
  newest_ = index;
}

void ClientTable::insertSlot(std::uint32_t index) noexcept {
  std::size_t slot = home(entries_[index].key);
  while (slots_[slot] != kNone) {
    slot = (slot + 1) & mask_;
  }
  slots_[slot] = index;
}

// Removes the entry's slot and moves later members of its probe run back,
// so that no run has a hole and no tombstones build up.
void ClientTable::eraseSlotOf(std::uint32_t index) noexcept {
  std::size_t hole = home(entries_[index].key);
  while (slots_[hole] != index) {
    hole = (hole + 1) & mask_;
  }
  for (std::size_t next = (hole + 1) & mask_; slots_[next] != kNone; next = (next + 1) & mask_) {
    const std::size_t want = home(entries_[slots_[next]].key);
    // The member at next may move to the hole when its home does not lie
    // cyclically within (hole, next].
    const bool mayMove = ((next - want) & mask_) >= ((next - hole) & mask_);
    if (mayMove) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = kNone;
}

std::chrono::nanoseconds ClientTable::Take(const net::IPAddress& key, const BucketPolicy& policy,
                                           TokenBucket::Clock::time_point now) {
  std::uint32_t index = find(key);
  if (index != kNone) {
    unlink(index);
  } else {
    if (size_ < entries_.size()) {
      index = static_cast<std::uint32_t>(size_++);
    } else {
      index = oldest_;
      unlink(index);
      eraseSlotOf(index);
    }
    entries_[index].key = key;
    entries_[index].bucket = TokenBucket(now);
    insertSlot(index);
  }
  pushNewest(index);
  return entries_[index].bucket.Take(policy, now);
}

}  // namespace kestrova::throttle
