#include "internal/platform/log/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
        out_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(in);
    });
  }
  ~StderrPipe() { Restore(); }
  // Ends the capture (the reader sees the end of the pipe) and returns it.
  std::string Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return out_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string out_;
};

// The filler length of line n of thread t: short lines, lines near the size
// a pipe takes whole, and longer ones.
std::size_t fillerLength(int t, int n) {
  constexpr std::size_t kLengths[] = {0, 17, 300, 4000, 4096, 4200, 9000};
  return kLengths[static_cast<std::size_t>(t + n) % std::size(kLengths)];
}

TEST(Log, LinesOfThreadsLoggingAtOnceStayWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  StderrPipe capture;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int n = 0; n < kLines; ++n) {
          log::Print("t" + std::to_string(t) + " n" + std::to_string(n) + " " +
                     std::string(fillerLength(t, n), static_cast<char>('a' + t)));
        }
      });
    }
  }
  std::istringstream out(capture.Restore());
  const std::regex shape(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+) n(\d+) ([a-z]*)$)");
  std::map<int, int> next;  // thread -> the line expected next
  int lines = 0;
  for (std::string line; std::getline(out, line);) {
    ++lines;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << "line " << lines << ": " << line.substr(0, 80);
    int t = std::stoi(m[1]);
    int n = std::stoi(m[2]);
    EXPECT_EQ(n, next[t]) << "thread " << t;
    next[t] = n + 1;
    EXPECT_EQ(m[3].length(), fillerLength(t, n)) << "thread " << t << " line " << n;
    EXPECT_EQ(m[3].str().find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace kestrova::testing
