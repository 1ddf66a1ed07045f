// A coroutine's wait for something another handler of its own thread (or
// strand) tells it. Notify resumes the waiting coroutine there and then,
// inside the notifying handler, instead of posting its resumption behind
// whatever else the event loop has queued: no extra turn of the loop (and
// no poll of the reactor) per wake-up.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <optional>
#include <utility>

namespace kestrova::http {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Completes at the next Notify; one waiter at a time. The waiter checks
  // what it waits for before it waits, as a Notify with nobody waiting is
  // not remembered.
  template <class Token>
  auto Wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) { waiter_.emplace(std::move(handler)); }, token);
  }

  // Resumes the waiter, if any, on its own executor: inline when the caller
  // runs there already (the connection's thread or strand).
  void Notify() {
    if (waiter_) {
      auto waiter = std::move(*waiter_);
      waiter_.reset();
      boost::asio::dispatch(std::move(waiter));
    }
  }

  // Destroys the waiter unresumed, as the event loop destroys the handlers
  // of operations dropped unrun: what the waiting coroutine holds is freed.
  void Drop() { waiter_.reset(); }

 private:
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};

}  // namespace kestrova::http
