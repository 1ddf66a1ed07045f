#include "internal/platform/cpu/cpu_pool.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <latch>
#include <thread>

namespace kestrova::cpu {

namespace {

// CPU work yields to the I/O threads: a log-in storm must not delay the
// answers of cheap requests, so the pool's threads run at a lower priority
// and keep the machine busy only with what the I/O threads leave over.
constexpr int kNiceIncrement = 10;

void LowerThisThreadsPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, kNiceIncrement);
}

boost::asio::thread_pool& MakePool() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  static boost::asio::thread_pool pool(threads);
  // Every thread takes one of these before any real work, because each
  // blocks on the latch until all have started. The latch outlives this call:
  // a worker may still be leaving arrive_and_wait when the wait below returns.
  static std::latch started(threads);
  for (unsigned i = 0; i < threads; ++i) {
    boost::asio::post(pool, [] {
      LowerThisThreadsPriority();
      started.arrive_and_wait();
    });
  }
  started.wait();
  return pool;
}

}  // namespace

boost::asio::thread_pool& Pool() {
  static boost::asio::thread_pool& pool = MakePool();
  return pool;
}

}  // namespace kestrova::cpu
