/*
 * Checks that work passed to cpu::Run executes on another thread at a higher nice value, and that
 * the coroutine awaiting it resumes only after the work has finished.
 */
#include "internal/platform/cpu/cpu_pool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "tests/support/support.hpp"

namespace kestrova::cpu {
namespace {

// Linux keeps a nice value per thread, so passing the thread id reads this thread's own value.
int ThisThreadsNice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(CpuPool, RunsWorkOffTheCallingThreadAtALowerPriority) {
  const auto caller = std::this_thread::get_id();
  const int callerNice = ThisThreadsNice();
  struct Seen {
    std::thread::id thread;
    int nice;
  };
  Seen seen = testing::RunTask([]() -> Task<Seen> {
    co_return co_await cpu::Run([] { return Seen{std::this_thread::get_id(), ThisThreadsNice()}; });
  }());
  EXPECT_NE(seen.thread, caller);
  // A larger nice value means a lower priority.
  EXPECT_GT(seen.nice, callerNice);
}

TEST(CpuPool, VoidWorkCompletesBeforeTheCallerResumes) {
  int value = 0;
  testing::RunTask([&]() -> Task<void> { co_await cpu::Run([&] { value = 42; }); }());
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace kestrova::cpu
