#include "internal/platform/log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "internal/platform/text/second_text.hpp"

namespace kestrova::log {

namespace {
std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// "2006/01/02 15:04:05 " in local time.
std::string_view Stamp() {
  thread_local text::SecondText stamp("%Y/%m/%d %H:%M:%S ", text::Zone::kLocal);
  return stamp.Now();
}

}  // namespace

void Print(std::string_view message) {
  // One buffer per thread, reused from line to line.
  thread_local std::string line;
  line.clear();
  line.append(Stamp()).append(message);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  std::lock_guard lock(WriteMutex());
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (line.capacity() > (std::size_t{1} << 16)) {
    line = std::string();  // a rare long message (a stack trace) is not kept
  }
}

}  // namespace kestrova::log
