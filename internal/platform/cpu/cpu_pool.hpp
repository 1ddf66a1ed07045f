// CPU-heavy work (bcrypt) runs on a thread pool of its own, never on an I/O
// thread; the awaiting coroutine resumes on its own executor afterwards.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "internal/platform/cpu/counted_work.hpp"
#include "internal/platform/cpu/observer.hpp"
#include "internal/platform/installed_observer.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::cpu {

// The process's CPU pool, one thread per core, made on first use.
boost::asio::thread_pool& Pool();

template <class F>
auto Run(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(
        Pool(),
        [&fn]() -> Task<void> {
          fn();
          co_return;
        },
        boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::co_spawn(
        Pool(), [&fn]() -> Task<R> { co_return fn(); }, boost::asio::use_awaitable);
  }
}

// Runs fn as a piece of work of its kind, reported to the process's
// observer.
template <class F>
auto Run(Work work, F fn) {
  return Run(CountedWork<F>(InstalledObserver<Observer>::Get(), work, std::move(fn)));
}

}  // namespace kestrova::cpu
