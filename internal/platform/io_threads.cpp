#include "internal/platform/io_threads.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

namespace kestrova {

// An io_context whose pending work can be dropped before it is destroyed.
class IoThreads::Context : public boost::asio::io_context {
 public:
  Context() : io_context(1) {}
  // Destroys every handler still pending; the context stays usable for the
  // destruction of the I/O objects they held.
  void DropPending() { shutdown(); }
};

namespace {

// Lowers the calling thread's priority (on Linux niceness is per thread).
void lowerPriority(int niceness) {
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) {
    ::setpriority(PRIO_PROCESS, self, std::min(now + niceness, 19));
  }
}

}  // namespace

IoThreads::IoThreads(unsigned count) : IoThreads(count, Lower{}) {}

IoThreads::IoThreads(unsigned count, Lower lower) : normal_(std::max(1u, count)) {
  const std::size_t total = normal_ + lower.count;
  for (std::size_t i = 0; i < total; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    // A timer makes the context's event loop, and with it the descriptors
    // it holds, now: whoever sizes things to the descriptor limit later
    // counts them among the open ones.
    boost::asio::steady_timer makesTheLoop(*contexts_.back());
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (std::size_t i = 0; i < total; ++i) {
    const int niceness = i < normal_ ? 0 : lower.niceness;
    threads_.emplace_back([io = contexts_[i].get(), niceness] {
      if (niceness > 0) {
        lowerPriority(niceness);
      }
      io->run();
    });
    ids_.push_back(threads_.back().get_id());
  }
}

IoThreads::~IoThreads() {
  Close();
}

unsigned IoThreads::UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

boost::asio::io_context& IoThreads::First() {
  return *contexts_.front();
}

boost::asio::io_context& IoThreads::At(std::size_t i) {
  return *contexts_.at(i);
}

std::vector<boost::asio::io_context*> IoThreads::All() const {
  std::vector<boost::asio::io_context*> out;
  for (std::size_t i = 0; i < normal_ && i < contexts_.size(); ++i) {
    out.push_back(contexts_[i].get());
  }
  return out;
}

std::vector<boost::asio::io_context*> IoThreads::AllLower() const {
  std::vector<boost::asio::io_context*> out;
  for (std::size_t i = normal_; i < contexts_.size(); ++i) {
    out.push_back(contexts_[i].get());
  }
  return out;
}

bool IoThreads::Runs(std::thread::id id) const {
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void IoThreads::Stop() {
  work_.clear();
  for (auto& io : contexts_) {
    io->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
}

void IoThreads::Close() {
  Stop();
  for (auto& io : contexts_) {
    io->DropPending();
  }
  while (!contexts_.empty()) {
    contexts_.pop_back();
  }
}

}  // namespace kestrova
