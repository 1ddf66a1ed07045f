// The connection loop in memory, for tests and fuzzing: a MemoryStream in
// place of the TCP socket, and a clock that moves only when the test moves
// it, so time-outs are tested without waiting for them. (Beast's test stream
// cannot end one pending read, which the disconnect watch needs.)
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "internal/platform/http/connection.hpp"
#include "tests/support/memory_stream.hpp"

namespace kestrova::testing {

// A steady clock that stands still until Advance moves it (for every timer
// of the process that uses it).
struct ManualClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(duration(current.load())); }
  static void Advance(duration d) { current.fetch_add(d.count()); }

  // Far from zero, where a deadline left unset lies.
  static inline std::atomic<rep> current{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

}  // namespace kestrova::testing

// An I/O loop waits for a timer of the manual clock at most a millisecond of
// real time at once, so that it sees the clock moved soon after it is.
template <>
struct boost::asio::wait_traits<kestrova::testing::ManualClock> {
  using Clock = kestrova::testing::ManualClock;
  static Clock::duration to_wait_duration(const Clock::duration& d) {
    return std::clamp<Clock::duration>(d, Clock::duration::zero(), std::chrono::milliseconds(1));
  }
  static Clock::duration to_wait_duration(const Clock::time_point& t) {
    return to_wait_duration(t - Clock::now());
  }
};

namespace kestrova::http {

template <>
struct StreamOps<testing::MemoryStream> {
  using Stream = testing::MemoryStream;

  static std::string RemoteAddress(Stream&) { return "127.0.0.1:1"; }
  static void ShutdownSend(Stream& stream) { stream.shutdown_send(); }
  static void Close(Stream& stream) { stream.close(); }
  // Every write waits, as one into a full socket does.
  static std::size_t TrySend(Stream&, std::string_view) { return 0; }
  void CancelWatch(Stream& stream) { stream.cancel(); }
  template <class Handler>
  Handler&& Watch(Handler&& handler) {
    return std::forward<Handler>(handler);
  }
  template <class Token>
  static auto WaitReadable(Stream& stream, Token&& token) {
    return stream.async_wait_readable(std::forward<Token>(token));
  }
  template <class Token>
  static auto WaitForBytes(Stream& stream, Token&& token) {
    return stream.async_wait_readable(std::forward<Token>(token));
  }
  // A stream in memory does not move between threads.
  static std::optional<ReleasedSocket> Release(Stream&) { return std::nullopt; }
};

}  // namespace kestrova::http
