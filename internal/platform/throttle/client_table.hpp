// The buckets of the clients seen last, in room fixed when the table is
// made: at most `capacity` clients, and a client not yet held takes the
// place of the one seen least recently. Nothing is allocated after
// construction, so the table's memory stays the same however many distinct
// clients come. Not thread-safe: ClientLimiter shards and locks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/platform/net/ip_address.hpp"
#include "internal/platform/throttle/token_bucket.hpp"

namespace kestrova::throttle {

class ClientTable {
 public:
  // hashSeed keys the slot choice, so clients cannot pick addresses that
  // share a probe run.
  ClientTable(std::size_t capacity, std::uint64_t hashSeed);

  // Takes a token from the client's bucket (see TokenBucket::Take), making
  // the client the most recently seen.
  std::chrono::nanoseconds Take(const net::IPAddress& key, const BucketPolicy& policy,
                                TokenBucket::Clock::time_point now);

  // A keyed hash of an address; different seeds give unrelated hashes.
  static std::uint64_t Hash(const net::IPAddress& key, std::uint64_t seed) noexcept;

  std::size_t Size() const noexcept { return size_; }
  std::size_t Capacity() const noexcept { return entries_.size(); }
  // Whether the client is held (for tests).
  bool Holds(const net::IPAddress& key) const noexcept;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Entry {
    net::IPAddress key;
    TokenBucket bucket;
    std::uint32_t newer = kNone;  // towards the most recently seen
    std::uint32_t older = kNone;
  };

  std::size_t home(const net::IPAddress& key) const noexcept;
  std::uint32_t find(const net::IPAddress& key) const noexcept;
  void unlink(std::uint32_t index) noexcept;
  void pushNewest(std::uint32_t index) noexcept;
  void eraseSlotOf(std::uint32_t index) noexcept;
  void insertSlot(std::uint32_t index) noexcept;

  std::vector<Entry> entries_;        // the first size_ are in use
  std::vector<std::uint32_t> slots_;  // open addressing, linear probing; kNone is free
  std::size_t mask_;
  std::size_t size_ = 0;
  std::uint32_t newest_ = kNone;
  std::uint32_t oldest_ = kNone;
  std::uint64_t seed_;
};

}  // namespace kestrova::throttle
