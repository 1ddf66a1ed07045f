// The I/O threads: io_contexts each run by one thread of its own. A
// connection (and the database waits of its requests) lives on one of them,
// so its completions never hand off between threads.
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
  explicit IoThreads(unsigned count = UsableCores());
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The cores this process may run on (fewer than the machine's under
  // taskset or a container's CPU set): more single-threaded contexts than
  // that would only take turns on the same cores.
  static unsigned UsableCores();

  boost::asio::io_context& First() { return *contexts_.front(); }
  boost::asio::io_context& At(std::size_t i) { return *contexts_.at(i); }
  std::vector<boost::asio::io_context*> All() const;
  // Whether the calling code runs on one of these threads.
  bool Runs(std::thread::id id) const;

  // Stops the threads; what is still pending stays with the contexts.
  void Stop();
  // Stops the threads and destroys the contexts with what they still hold,
  // the first one last: what the others hold (a connection's last reference,
  // and with it a server's accept strand) may belong to it.
  void Close();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
};

}  // namespace kestrova
