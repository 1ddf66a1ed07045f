// The I/O threads: the lower-priority set runs below the others, and closing
// destroys what any context still holds while every context exists.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <future>
#include <memory>

#include "internal/platform/io_threads.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The niceness of the thread that runs context io.
int nicenessOn(asio::io_context& io) {
  std::promise<int> seen;
  asio::post(io, [&seen] {
    errno = 0;
    seen.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
  });
  auto value = seen.get_future();
  EXPECT_EQ(value.wait_for(5s), std::future_status::ready);
  return value.get();
}

TEST(IoThreads, TheLowerSetRunsItsStepsBelowTheOthers) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  IoThreads threads(2, IoThreads::Lower{.count = 3, .niceness = 5});
  ASSERT_EQ(threads.All().size(), 2u);
  ASSERT_EQ(threads.AllLower().size(), 3u);
  for (auto* io : threads.All()) {
    EXPECT_EQ(nicenessOn(*io), own);
  }
  for (auto* io : threads.AllLower()) {
    EXPECT_EQ(nicenessOn(*io), std::min(own + 5, 19));
  }
}

TEST(IoThreads, CloseDestroysWhatOneContextHoldsOfAnotherBeforeEitherGoes) {
  // A handler still pending on the first context owns a timer of the last
  // one (as a connection owns the timers of a pool's pipeline): the timer
  // must go while its context exists, whichever context is destroyed first.
  IoThreads threads(3);
  threads.Stop();
  auto timer = std::make_unique<asio::steady_timer>(threads.At(2), 1h);
  timer->async_wait([](boost::system::error_code) {});
  asio::post(threads.First(), [held = std::shared_ptr<asio::steady_timer>(std::move(timer))] {});
  threads.Close();  // under AddressSanitizer a use after free fails here
}

}  // namespace
}  // namespace kestrova::testing
