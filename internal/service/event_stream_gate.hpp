// How many event streams of one I/O thread read the database at once as
// they open or catch up. Thousands of clients may open their streams in the
// same instant (a deploy, a network blip): each opening holds its queries'
// frames and answers while it waits for the pool, and that burst, once
// freed, stays behind in the allocator as holes between the streams' own
// memory. Through the gate only a few openings run at a time; the others
// wait, holding nothing more than they hold once open.
//
// A gate belongs to one thread (StreamReadGate::OfThisThread for the
// service's): every call is made there, and it takes no lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>

#include "internal/platform/task.hpp"

namespace kestrova::service {

class StreamReadGate {
 public:
  // The openings and catch-up reads that run at once on each I/O thread.
  static constexpr std::size_t kWidthPerThread = 32;
  // The calling thread's gate.
  static StreamReadGate& OfThisThread();

  explicit StreamReadGate(std::size_t width) : width_(width) {}
  StreamReadGate(const StreamReadGate&) = delete;
  StreamReadGate& operator=(const StreamReadGate&) = delete;

  // The right to read, given back when it is destroyed.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(StreamReadGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { Leave(); }
    // Gives the right back now.
    void Leave();

   private:
    StreamReadGate* gate_ = nullptr;
  };

  // Waits for a free place, first come first served.
  Task<Pass> Enter();

  std::size_t Inside() const { return inside_; }
  std::size_t Waiting() const { return waiting_.size(); }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;  // cancelled when the place is handed over
    bool admitted = false;
  };
  // A place is given back: the first waiter takes it over, or it is free.
  void leave();

  const std::size_t width_;
  std::size_t inside_ = 0;
  std::deque<Waiter*> waiting_;
};

}  // namespace kestrova::service
