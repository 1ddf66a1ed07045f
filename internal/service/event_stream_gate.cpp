#include "internal/service/event_stream_gate.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrova::service {

namespace asio = boost::asio;

StreamReadGate& StreamReadGate::OfThisThread() {
  thread_local StreamReadGate gate(kWidthPerThread);
  return gate;
}

StreamReadGate::Pass& StreamReadGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    Leave();
    gate_ = other.gate_;
    other.gate_ = nullptr;
  }
  return *this;
}

void StreamReadGate::Pass::Leave() {
  if (gate_ != nullptr) {
    gate_->leave();
    gate_ = nullptr;
  }
}

Task<StreamReadGate::Pass> StreamReadGate::Enter() {
  if (inside_ < width_) {
    ++inside_;
    co_return Pass(this);
  }
  Waiter waiter(co_await asio::this_coro::executor);
  waiter.timer.expires_at(asio::steady_timer::time_point::max());
  waiting_.push_back(&waiter);
  // A frame destroyed while it waits (its thread stopping) leaves the queue,
  // or hands on the place it was given and never took.
  struct Unlink {
    StreamReadGate& gate;
    Waiter& waiter;
    bool taken = false;
    ~Unlink() {
      if (!waiter.admitted) {
        std::erase(gate.waiting_, &waiter);
      } else if (!taken) {
        gate.leave();
      }
    }
  } unlink{*this, waiter};
  while (!waiter.admitted) {
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  unlink.taken = true;
  co_return Pass(this);
}

void StreamReadGate::leave() {
  if (waiting_.empty()) {
    --inside_;
    return;
  }
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->admitted = true;
  next->timer.cancel();
}

}  // namespace kestrova::service
