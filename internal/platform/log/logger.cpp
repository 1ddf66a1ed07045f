#include "internal/platform/log/logger.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/platform/adaptive_mutex.hpp"
#include "internal/platform/check.hpp"
#include "internal/platform/sync/mutex.hpp"
#include "internal/platform/text/second_text.hpp"

namespace kestrova::log {

namespace {

using Clock = std::chrono::steady_clock;

// A waiting line leaves this long after the first line of its batch at the
// latest (well within the 50 ms promised, whatever the write then takes).
constexpr auto kFlushAfter = std::chrono::milliseconds(20);
// A batch this large leaves at once: a busy process writes in steady
// pieces rather than in bursts.
constexpr std::size_t kEarlyBytes = std::size_t{64} << 10;
// A printer that finds this much waiting writes it out itself.
constexpr std::size_t kMostWaiting = std::size_t{1} << 20;

void WriteAll(const char* p, std::size_t left) {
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
}

// Writes whole lines in pieces of at most PIPE_BUF bytes (a pipe takes such
// a write whole, never mixed with another writer's); a longer line goes
// alone.
void WriteLines(std::string_view lines) {
  while (!lines.empty()) {
    std::size_t size = lines.size();
    if (size > PIPE_BUF) {
      // The last line end within the first PIPE_BUF bytes, or the end of a
      // first line that is longer.
      std::size_t end = lines.rfind('\n', PIPE_BUF - 1);
      if (end == std::string_view::npos) {
        end = lines.find('\n', PIPE_BUF);
      }
      size = end == std::string_view::npos ? lines.size() : end + 1;
    }
    WriteAll(lines.data(), size);
    lines.remove_prefix(size);
  }
}

// "2006/01/02 15:04:05 " in local time.
std::string_view Stamp() {
  thread_local text::SecondText stamp("%Y/%m/%d %H:%M:%S ", text::Zone::kLocal);
  return stamp.Now();
}

void AppendLine(std::string& out, std::string_view message) {
  out.append(Stamp()).append(message);
  if (message.empty() || message.back() != '\n') {
    out.push_back('\n');
  }
}

// "Stamp message\n" in the thread's buffer, reused from line to line, so
// that the shared buffer is held only to copy it in.
std::string_view FormatLine(std::string_view message) {
  thread_local std::string line;
  if (line.capacity() > (std::size_t{1} << 16)) {
    line = std::string();  // a rare long message (a stack trace) is not kept
  }
  line.clear();
  AppendLine(line, message);
  return line;
}

// The process's waiting lines and the one place that writes them. Lines are
// appended under buffer_; whoever writes holds write_ from taking the lines
// until they are written, so that batches leave in the order they were
// taken. write_ is always taken before buffer_, and a printer holds only
// buffer_, and only to append: a slow standard error holds back the writer,
// not the printers, until kMostWaiting is reached.
class Sink {
 public:
  Sink() {
    detail::SetBeforeAssertionReport([]() noexcept { Get().TryFlush(); });
    std::atexit([] { Get().Stop(); });
  }

  // Never destroyed: lines printed while the process ends are written
  // directly once the writer has stopped.
  static Sink& Get() {
    static Sink& sink = *new Sink;
    return sink;
  }

  void Now(std::string_view message) KESTROVA_EXCLUDES(write_, buffer_) {
    MutexLock writing(write_);
    {
      MutexLock appending(buffer_);
      taken_.swap(waiting_);
      AppendLine(taken_, message);
    }
    writeTaken();
  }

  void Soon(std::string_view message) KESTROVA_EXCLUDES(write_, buffer_) {
    bool wake = false;
    bool full = false;
    bool stopped = false;
    const std::string_view line = FormatLine(message);
    {
      MutexLock appending(buffer_);
      stopped = state_ == State::Stopped;
      if (!stopped) {
        if (waiting_.empty()) {
          firstAt_ = Clock::now();
          wake = true;
        }
        const std::size_t before = waiting_.size();
        waiting_.append(line);
        wake = wake || (before < kEarlyBytes && waiting_.size() >= kEarlyBytes);
        full = waiting_.size() >= kMostWaiting;
        if (state_ == State::Idle) {
          state_ = State::Running;
          writer_ = std::thread([this] { run(); });
        }
      }
    }
    if (stopped) {
      Now(message);
    } else if (full) {
      Flush();
    } else if (wake) {
      due_.notify_one();
    }
  }

  void Flush() KESTROVA_EXCLUDES(write_, buffer_) {
    MutexLock writing(write_);
    {
      MutexLock appending(buffer_);
      taken_.swap(waiting_);
    }
    writeTaken();
  }

  // Before a crash report: writes what waits, giving a writer in progress
  // 100 ms to finish, and nothing when a lock stays held (by a thread that
  // may never come back, the failing one among them).
  void TryFlush() noexcept KESTROVA_EXCLUDES(write_, buffer_) {
    if (!tryFor(write_)) {
      return;
    }
    if (tryFor(buffer_)) {
      taken_.swap(waiting_);
      buffer_.unlock();
      WriteLines(taken_);
      taken_.clear();
    }
    write_.unlock();
  }

 private:
  enum class State { Idle, Running, Stopped };

  template <class Lockable>
  static bool tryFor(Lockable& lock) KESTROVA_TRY_ACQUIRE(true, lock) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (lock.try_lock()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  void writeTaken() KESTROVA_REQUIRES(write_) {
    WriteLines(taken_);
    taken_.clear();
    if (taken_.capacity() > 4 * kEarlyBytes) {
      taken_ = std::string();  // a burst's buffer is not kept
    }
  }

  // The writer thread: writes a batch kFlushAfter after its first line, or
  // as soon as it has grown to kEarlyBytes.
  void run() KESTROVA_EXCLUDES(write_, buffer_) {
    MutexLock appending(buffer_);
    while (state_ == State::Running) {
      if (waiting_.empty()) {
        due_.wait(appending);
        continue;
      }
      const Clock::time_point at = firstAt_ + kFlushAfter;
      if (waiting_.size() < kEarlyBytes && Clock::now() < at) {
        due_.wait_until(appending, at);
        continue;
      }
      appending.unlock();
      Flush();
      appending.lock();
    }
  }

  // At exit: the writer ends and what waits is written.
  void Stop() KESTROVA_EXCLUDES(write_, buffer_) {
    std::thread writer;
    {
      MutexLock appending(buffer_);
      state_ = State::Stopped;
      writer = std::move(writer_);
    }
    due_.notify_one();
    if (writer.joinable()) {
      writer.join();
    }
    Flush();
  }

  Mutex write_;
  std::string taken_ KESTROVA_GUARDED_BY(write_);
  // Taken by every access log line of every thread, and held only to copy
  // one in: a waiter spins rather than sleeps.
  AdaptiveMutex buffer_;
  std::string waiting_ KESTROVA_GUARDED_BY(buffer_);
  Clock::time_point firstAt_ KESTROVA_GUARDED_BY(buffer_);
  State state_ KESTROVA_GUARDED_BY(buffer_) = State::Idle;
  std::thread writer_ KESTROVA_GUARDED_BY(buffer_);
  std::condition_variable_any due_;
};

}  // namespace

void Print(std::string_view message) {
  Sink::Get().Now(message);
}

void PrintSoon(std::string_view message) {
  Sink::Get().Soon(message);
}

void Flush() {
  Sink::Get().Flush();
}

}  // namespace kestrova::log
