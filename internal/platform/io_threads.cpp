#include "internal/platform/io_threads.hpp"

#include <sched.h>

#include <algorithm>

namespace kestrova {

IoThreads::IoThreads(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& io : contexts_) {
    threads_.emplace_back([&io] { io->run(); });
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

std::vector<boost::asio::io_context*> IoThreads::All() const {
  std::vector<boost::asio::io_context*> out;
  out.reserve(contexts_.size());
  for (const auto& io : contexts_) {
    out.push_back(io.get());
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
  while (!contexts_.empty()) {
    contexts_.pop_back();
  }
}

}  // namespace kestrova
