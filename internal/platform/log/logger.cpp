#include "internal/platform/log/logger.hpp"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <string>

#include "internal/platform/sync/mutex.hpp"
#include "internal/platform/text/second_text.hpp"

namespace kestrova::log {

namespace {

// Lines that one write(2) puts out whole share it; every other line holds
// it alone, so that no line lands inside one that is written in pieces (a
// pipe splits writes longer than PIPE_BUF). Writers go first: a long line (a
// stack trace) does not wait behind a steady stream of short ones.
class KESTROVA_CAPABILITY("mutex") LineLock {
 public:
  LineLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  LineLock(const LineLock&) = delete;
  LineLock& operator=(const LineLock&) = delete;

  void lock() KESTROVA_ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  void unlock() KESTROVA_RELEASE() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() KESTROVA_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() KESTROVA_RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Holds the line lock shared for its scope.
class KESTROVA_SCOPED_CAPABILITY SharedLineLock {
 public:
  explicit SharedLineLock(LineLock& lock) KESTROVA_ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.lock_shared();
  }
  ~SharedLineLock() KESTROVA_RELEASE() { lock_.unlock_shared(); }
  SharedLineLock(const SharedLineLock&) = delete;
  SharedLineLock& operator=(const SharedLineLock&) = delete;

 private:
  LineLock& lock_;
};

LineLock& Lock() {
  static LineLock lock;
  return lock;
}

// Whether one write(2) of at most PIPE_BUF bytes to standard error lands
// whole, never interleaved with another thread's: true of a pipe (POSIX) and
// of a regular file (the kernel writes it under the file's lock), not of a
// terminal or a socket. Decided once: the service never redirects it.
bool WritesAreAtomic() {
  static const bool atomic = [] {
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
  }();
  return atomic;
}

void WriteAll(std::string_view line) {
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
}

// "2006/01/02 15:04:05 " in local time.
std::string_view Stamp() {
  thread_local text::SecondText stamp("%Y/%m/%d %H:%M:%S ", text::Zone::kLocal);
  return stamp.Now();
}

// Lines that a pipe or a regular file takes whole in one write go side by
// side with other threads' writes, every other write alone.
void Write(std::string_view lines) {
  LineLock& lock = Lock();
  if (lines.size() <= PIPE_BUF && WritesAreAtomic()) {
    SharedLineLock shared(lock);
    WriteAll(lines);
  } else {
    MutexLock alone(lock);
    WriteAll(lines);
  }
}

// The lines an event loop's thread has printed with PrintSoon and not yet
// written; the thread writes what is left when it ends.
struct Batch {
  std::string lines;
  bool flushPosted = false;
  ~Batch() { Flush(); }
  void Flush() {
    if (!lines.empty()) {
      Write(lines);
      lines.clear();
    }
  }
};

Batch& ThreadBatch() {
  thread_local Batch batch;
  return batch;
}

// "Stamp message\n" in the thread's buffer, reused from line to line.
const std::string& Format(std::string_view message) {
  thread_local std::string line;
  if (line.capacity() > (std::size_t{1} << 16)) {
    line = std::string();  // a rare long message (a stack trace) is not kept
  }
  line.clear();
  line.append(Stamp()).append(message);
  if (line.empty() || line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

// Whether loop is the executor of an event loop that runs this thread: only
// then does a flush posted to it run on this thread, and soon.
bool RunsHere(const boost::asio::any_io_executor& loop) {
  const auto* executor = loop.target<boost::asio::io_context::executor_type>();
  return executor != nullptr && executor->running_in_this_thread();
}

}  // namespace

void Print(std::string_view message) {
  const std::string& line = Format(message);
  // This thread's earlier lines go first.
  ThreadBatch().Flush();
  Write(line);
}

void PrintSoon(std::string_view message, const boost::asio::any_io_executor& loop) {
  if (!RunsHere(loop)) {
    Print(message);
    return;
  }
  const std::string& line = Format(message);
  Batch& batch = ThreadBatch();
  if (batch.lines.size() + line.size() > PIPE_BUF) {
    batch.Flush();
    if (line.size() > PIPE_BUF) {
      Write(line);
      return;
    }
  }
  batch.lines.append(line);
  if (!batch.flushPosted) {
    batch.flushPosted = true;
    boost::asio::post(loop, [] {
      Batch& b = ThreadBatch();
      b.flushPosted = false;
      b.Flush();
    });
  }
}

}  // namespace kestrova::log
