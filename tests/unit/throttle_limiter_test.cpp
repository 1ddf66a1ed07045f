// The per-client token buckets: the rate and burst a client is held to, the
// bounded table that forgets the least recently seen client, and one
// client's rate kept exact across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "internal/platform/throttle/client_limiter.hpp"
#include "internal/platform/throttle/client_table.hpp"
#include "internal/platform/throttle/token_bucket.hpp"

namespace kestrova::throttle {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

net::IPAddress clientNumber(std::uint32_t n) {
  net::IPAddress address;
  address.bytes[10] = address.bytes[11] = 0xff;
  address.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  address.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  address.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  address.bytes[15] = static_cast<std::uint8_t>(n);
  return address;
}

TEST(TokenBucket, BurstThenTheRateAndRefusalsCostNothing) {
  const BucketPolicy policy = BucketPolicy::PerMinute(60, 3);
  const Clock::time_point t0{};
  TokenBucket bucket(t0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bucket.Take(policy, t0), 0ns) << i;
  }
  EXPECT_EQ(bucket.Take(policy, t0), 1s);
  // Trying again and again while empty takes nothing: after one second one
  // token is there, whatever was refused meanwhile.
  for (int i = 1; i < 10; ++i) {
    EXPECT_GT(bucket.Take(policy, t0 + i * 100ms), 0ns);
  }
  EXPECT_EQ(bucket.Take(policy, t0 + 1s), 0ns);
  EXPECT_EQ(bucket.Take(policy, t0 + 1s + 250ms), 750ms);
  // A long pause refills only up to the burst.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bucket.Take(policy, t0 + 1h), 0ns) << i;
  }
  EXPECT_GT(bucket.Take(policy, t0 + 1h), 0ns);
}

TEST(TokenBucket, RetryAfterIsWholeSecondsRoundedUp) {
  EXPECT_EQ(RetryAfterSeconds(1ns), 1);
  EXPECT_EQ(RetryAfterSeconds(1s), 1);
  EXPECT_EQ(RetryAfterSeconds(1s + 1ns), 2);
  EXPECT_EQ(RetryAfterSeconds(59500ms), 60);
  // One request an hour: the wait is told in full.
  const BucketPolicy hourly{.interval = 1h, .burst = 1};
  TokenBucket bucket(Clock::time_point{});
  EXPECT_EQ(bucket.Take(hourly, Clock::time_point{}), 0ns);
  EXPECT_EQ(RetryAfterSeconds(bucket.Take(hourly, Clock::time_point{})), 3600);
}

TEST(ClientTable, ForgetsTheLeastRecentlySeenClient) {
  const BucketPolicy policy = BucketPolicy::PerMinute(1, 1);
  const Clock::time_point t0{};
  ClientTable table(3, 42);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(table.Take(clientNumber(n), policy, t0), 0ns);
  }
  EXPECT_GT(table.Take(clientNumber(1), policy, t0), 0ns) << "1 is seen again, so 2 is oldest";
  EXPECT_EQ(table.Take(clientNumber(4), policy, t0), 0ns);
  EXPECT_EQ(table.Size(), 3u);
  EXPECT_FALSE(table.Holds(clientNumber(2)));
  EXPECT_TRUE(table.Holds(clientNumber(1)));
  EXPECT_TRUE(table.Holds(clientNumber(3)));
  EXPECT_TRUE(table.Holds(clientNumber(4)));
  // A client that was forgotten comes back with a full bucket.
  EXPECT_EQ(table.Take(clientNumber(2), policy, t0), 0ns);
  EXPECT_FALSE(table.Holds(clientNumber(3)));
}

// The table against a plain model (a recency list) under churn of many more
// clients than it holds: the same clients held, the same answers, and never
// more than its capacity, so the removal from the probe runs leaves every
// held client findable.
TEST(ClientTable, MatchesARecencyModelUnderChurn) {
  const BucketPolicy policy = BucketPolicy::PerMinute(60, 2);
  constexpr std::size_t kCapacity = 64;
  ClientTable table(kCapacity, 7);
  std::list<std::uint32_t> recency;  // most recent first
  std::map<std::uint32_t, TokenBucket> model;
  std::mt19937 random(1234);
  Clock::time_point now{};
  for (int step = 0; step < 20000; ++step) {
    // Mostly a small working set, sometimes a newcomer from far away.
    const std::uint32_t n = random() % 4 == 0 ? random() : random() % 96;
    now += std::chrono::milliseconds(random() % 50);
    auto it = model.find(n);
    if (it == model.end()) {
      if (model.size() == kCapacity) {
        model.erase(recency.back());
        recency.pop_back();
      }
      it = model.emplace(n, TokenBucket(now)).first;
    } else {
      recency.remove(n);
    }
    recency.push_front(n);
    ASSERT_EQ(table.Take(clientNumber(n), policy, now), it->second.Take(policy, now))
        << "step " << step;
    ASSERT_LE(table.Size(), kCapacity);
  }
  for (std::uint32_t n : recency) {
    EXPECT_TRUE(table.Holds(clientNumber(n))) << n;
  }
}

TEST(ClientLimiter, HoldsAtMostMaxClientsHoweverManyCome) {
  for (std::size_t maxClients : {1u, 10u, 1000u, 100000u}) {
    ClientLimiter limiter(BucketPolicy::PerMinute(60, 10), maxClients);
    EXPECT_EQ(limiter.Capacity(), maxClients);
    const Clock::time_point t0{};
    for (std::uint32_t n = 0; n < 3 * maxClients + 100; ++n) {
      EXPECT_EQ(limiter.Take(clientNumber(n), t0), 0ns);
    }
    EXPECT_EQ(limiter.Size(), maxClients);
  }
}

// Threads taking from one client's bucket at one instant: exactly the burst
// is admitted, whichever threads ask; other clients are not slowed by it.
TEST(ClientLimiter, OneClientsBucketIsSharedByEveryThread) {
  ClientLimiter limiter(BucketPolicy::PerMinute(60, 100), 1000);
  const Clock::time_point t0 = Clock::now();
  std::atomic<int> admitted{0};
  std::atomic<int> othersAdmitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (limiter.Take(clientNumber(1), t0) == 0ns) {
          admitted.fetch_add(1);
        }
        if (limiter.Take(clientNumber(1000 + t), t0 + std::chrono::seconds(i)) == 0ns) {
          othersAdmitted.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(othersAdmitted.load(), 8 * 1000);
}

}  // namespace
}  // namespace kestrova::throttle
