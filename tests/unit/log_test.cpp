#include "internal/platform/log/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/check.hpp"

namespace kestrova::testing {
namespace {

// Sends standard error into a pipe while it lives, read by a thread of its
// own, so that writers block on a full pipe as they would in production.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    reader_ = std::thread([this, in = fds[0]] {
      char buf[1024];  // small reads, so that the pipe often fills up
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(in);
    });
  }
  ~StderrPipe() { Restore(); }
  // Whether text has come through within the time given.
  bool Shows(std::string_view text, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (out_.find(text) != std::string::npos) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Ends the capture (the reader sees the end of the pipe) and returns it.
  std::string Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    std::lock_guard lock(mutex_);
    return out_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string out_;
};

// The filler length of line n of thread t: short lines, lines near the size
// a pipe takes whole, and longer ones.
std::size_t fillerLength(int t, int n) {
  constexpr std::size_t kLengths[] = {0, 17, 300, 4000, 4096, 4200, 9000};
  return kLengths[static_cast<std::size_t>(t + n) % std::size(kLengths)];
}

// Threads print at once with Print, with PrintSoon (the access log's way),
// or both by turns.
TEST(Log, LinesOfThreadsLoggingAtOnceStayWholeAndInOrder) {
  enum class Way { kPrint, kSoon, kBoth };
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  for (Way way : {Way::kPrint, Way::kSoon, Way::kBoth}) {
    SCOPED_TRACE(static_cast<int>(way));
    StderrPipe capture;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, way] {
          for (int n = 0; n < kLines; ++n) {
            std::string message = "t" + std::to_string(t) + " n" + std::to_string(n) + " " +
                                  std::string(fillerLength(t, n), static_cast<char>('a' + t));
            if (way == Way::kPrint || (way == Way::kBoth && n % 3 == 0)) {
              log::Print(message);
            } else {
              log::PrintSoon(message);
            }
          }
        });
      }
    }
    log::Flush();
    std::istringstream out(capture.Restore());
    const std::regex shape(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+) n(\d+) ([a-z]*)$)");
    std::map<int, int> next;  // thread -> the line expected next
    int lines = 0;
    for (std::string line; std::getline(out, line);) {
      ++lines;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape))
          << "line " << lines << ": " << line.substr(0, 80);
      int t = std::stoi(m[1]);
      int n = std::stoi(m[2]);
      EXPECT_EQ(n, next[t]) << "thread " << t;
      next[t] = n + 1;
      EXPECT_EQ(m[3].length(), fillerLength(t, n)) << "thread " << t << " line " << n;
      EXPECT_EQ(m[3].str().find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
    }
    EXPECT_EQ(lines, kThreads * kLines);
  }
}

// A line printed soon leaves on its own, with nothing printed after it, and
// well within 50 ms when the machine is not starved; a Print after waiting
// lines writes them first.
TEST(Log, LinesPrintedSoonLeaveOnTheirOwnAndBeforeTheNextPrint) {
  StderrPipe capture;
  const auto start = std::chrono::steady_clock::now();
  log::PrintSoon("left waiting");
  EXPECT_TRUE(capture.Shows("left waiting\n", std::chrono::seconds(5)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(1));

  log::PrintSoon("soon one");
  log::PrintSoon("soon two");
  log::Print("now");
  EXPECT_TRUE(capture.Shows("now\n", std::chrono::seconds(5)));
  const std::string out = capture.Restore();
  const std::size_t one = out.find(" soon one\n");
  const std::size_t two = out.find(" soon two\n");
  const std::size_t now = out.find(" now\n");
  ASSERT_NE(one, std::string::npos) << out;
  EXPECT_LT(one, two);
  EXPECT_LT(two, now);
}

// Waiting lines are not lost when the process ends, nor when an assertion
// fails: they come before its report.
TEST(LogDeathTest, WaitingLinesLeaveAtExitAndBeforeAnAssertionsReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::PrintSoon("GET /last 200 1ms");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "GET /last 200 1ms\n");
#if KESTROVA_ASSERTIONS
  EXPECT_DEATH(
      {
        log::PrintSoon("GET /before 200 1ms");
        KESTROVA_ASSERT(false, "the report");
      },
      "GET /before 200 1ms\n(.|\n)*assertion failed: the report");
#endif
}

}  // namespace
}  // namespace kestrova::testing
