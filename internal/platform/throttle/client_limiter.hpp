// Per-client token buckets shared by every I/O thread. The clients are
// spread over shards by a keyed hash, each shard a ClientTable under a lock
// of its own, so threads serving different clients rarely meet on one lock
// and none is shared by all of them; a client's requests meet on its one
// bucket whichever thread serves them, which keeps its rate exact.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/platform/net/ip_address.hpp"
#include "internal/platform/sync/mutex.hpp"
#include "internal/platform/throttle/client_table.hpp"
#include "internal/platform/throttle/token_bucket.hpp"

namespace kestrova::throttle {

class ClientLimiter {
 public:
  // At most maxClients buckets in all (at least one).
  ClientLimiter(BucketPolicy policy, std::size_t maxClients);
  ClientLimiter(const ClientLimiter&) = delete;
  ClientLimiter& operator=(const ClientLimiter&) = delete;

  // Zero when the client may go on, else how long until it may.
  std::chrono::nanoseconds Take(const net::IPAddress& key,
                                TokenBucket::Clock::time_point now = TokenBucket::Clock::now());

  // The buckets held, over every shard (takes each shard's lock in turn).
  std::size_t Size() const;
  std::size_t Capacity() const noexcept { return capacity_; }

 private:
  struct alignas(64) Shard {
    Shard(std::size_t capacity, std::uint64_t seed) : table(capacity, seed) {}
    mutable Mutex mutex;
    ClientTable table KESTROVA_GUARDED_BY(mutex);
  };

  Shard& shardOf(const net::IPAddress& key) noexcept;

  BucketPolicy policy_;
  std::uint64_t seed_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::size_t capacity_ = 0;
};

}  // namespace kestrova::throttle
