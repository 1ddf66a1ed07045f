// A coroutine's wait for something another handler of its own thread (or
// strand) tells it. Notify resumes the waiting coroutine there and then,
// inside the notifying handler, instead of posting its resumption behind
// whatever else the event loop has queued: no extra turn of the loop (and
// no poll of the reactor) per wake-up.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <cstddef>
#include <new>
#include <utility>

namespace kestrova::http {

class Wakeup {
 public:
  Wakeup() = default;
  ~Wakeup() { Drop(); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Completes at the next Notify; one waiter at a time. The waiter checks
  // what it waits for before it waits, as a Notify with nobody waiting is
  // not remembered.
  template <class Token>
  auto Wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) { this->keep(std::move(handler)); }, token);
  }

  // Resumes the waiter, if any, on its own executor: inline when the caller
  // runs there already (the connection's thread or strand).
  void Notify() {
    if (auto resume = std::exchange(resume_, nullptr)) {
      destroy_ = nullptr;
      resume(waiter_);
    }
  }

  // Destroys the waiter unresumed, as the event loop destroys the handlers
  // of operations dropped unrun: what the waiting coroutine holds is freed.
  void Drop() {
    if (auto destroy = std::exchange(destroy_, nullptr)) {
      resume_ = nullptr;
      destroy(waiter_);
    }
  }

 private:
  // The waiter is kept in place: a wake-up per request allocates nothing.
  template <class Handler>
  void keep(Handler handler) {
    static_assert(
        sizeof(Handler) <= sizeof(waiter_) && alignof(Handler) <= alignof(std::max_align_t),
        "a coroutine's completion handler fits the waiter's room");
    ::new (static_cast<void*>(waiter_)) Handler(std::move(handler));
    resume_ = [](void* at) {
      auto* kept = std::launder(static_cast<Handler*>(at));
      Handler waiter(std::move(*kept));
      kept->~Handler();
      boost::asio::dispatch(std::move(waiter));
    };
    destroy_ = [](void* at) { std::launder(static_cast<Handler*>(at))->~Handler(); };
  }

  alignas(std::max_align_t) unsigned char waiter_[64];
  void (*resume_)(void*) = nullptr;
  void (*destroy_)(void*) = nullptr;
};

}  // namespace kestrova::http
