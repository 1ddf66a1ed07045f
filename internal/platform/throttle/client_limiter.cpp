#include "internal/platform/throttle/client_limiter.hpp"

#include <algorithm>
#include <bit>
#include <random>

namespace kestrova::throttle {

namespace {

// Enough shards that the I/O threads of a large machine seldom share one,
// and each shard large enough that the least recently seen client of a
// shard is close to the least recently seen of all.
constexpr std::size_t kMaxShards = 64;
constexpr std::size_t kMinClientsPerShard = 256;

std::size_t shardCount(std::size_t maxClients) {
  return std::bit_floor(std::clamp<std::size_t>(maxClients / kMinClientsPerShard, 1, kMaxShards));
}

std::uint64_t randomSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

ClientLimiter::ClientLimiter(BucketPolicy policy, std::size_t maxClients)
    : policy_(policy), seed_(randomSeed()) {
  maxClients = std::max<std::size_t>(1, maxClients);
  const std::size_t shards = shardCount(maxClients);
  shards_.reserve(shards);
  for (std::size_t i = 0; i < shards; ++i) {
    // The first shards take the remainder, so the capacities sum to maxClients.
    const std::size_t capacity = maxClients / shards + (i < maxClients % shards ? 1 : 0);
    shards_.push_back(std::make_unique<Shard>(capacity, seed_ + i + 1));
    capacity_ += capacity;
  }
}

ClientLimiter::Shard& ClientLimiter::shardOf(const net::IPAddress& key) noexcept {
  // A seed of its own (not the tables'), so one shard's clients still
  // spread over all of its slots.
  const std::uint64_t h = ClientTable::Hash(key, seed_);
  return *shards_[static_cast<std::size_t>(h >> 32) & (shards_.size() - 1)];
}

std::chrono::nanoseconds ClientLimiter::Take(const net::IPAddress& key,
                                             TokenBucket::Clock::time_point now) {
  Shard& shard = shardOf(key);
  MutexLock lock(shard.mutex);
  return shard.table.Take(key, policy_, now);
}

std::size_t ClientLimiter::Size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    MutexLock lock(shard->mutex);
    total += shard->table.Size();
  }
  return total;
}

}  // namespace kestrova::throttle
