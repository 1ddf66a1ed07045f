// The I/O threads: io_contexts each run by one thread of its own. A
// connection (and the database waits of its requests) lives on one of them,
// so its completions never hand off between threads. Beside them there may
// be a second set run at a lower priority, for work that must yield the CPU
// to the first set when both want it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace kestrova {

class IoThreads {
 public:
  // The lower-priority set: count threads, each niceness steps below the
  // process's priority.
  struct Lower {
    unsigned count = 0;
    int niceness = 0;
  };

  explicit IoThreads(unsigned count = UsableCores());
  IoThreads(unsigned count, Lower lower);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The cores this process may run on (fewer than the machine's under
  // taskset or a container's CPU set): more single-threaded contexts than
  // that would only take turns on the same cores.
  static unsigned UsableCores();

  boost::asio::io_context& First();
  boost::asio::io_context& At(std::size_t i);
  // The contexts at the process's priority.
  std::vector<boost::asio::io_context*> All() const;
  // The lower-priority ones (none unless asked for).
  std::vector<boost::asio::io_context*> AllLower() const;
  // Whether the calling code runs on one of these threads.
  bool Runs(std::thread::id id) const;

  // Stops the threads; what is still pending stays with the contexts.
  void Stop();
  // Stops the threads and destroys the contexts with what they still hold:
  // first what every context holds (which may be objects of any other
  // context: a connection's last reference, and with it a server's accept
  // strand, or a database pool's timers), while every context still
  // exists, then the contexts themselves.
  void Close();

 private:
  class Context;

  std::size_t normal_ = 0;  // contexts_[0, normal_) run at the process's priority
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
};

}  // namespace kestrova
