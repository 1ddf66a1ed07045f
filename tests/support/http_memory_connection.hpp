// The connection loop in memory, for tests and fuzzing: Beast's test stream
// in place of the TCP socket, and a clock that moves only when the test
// moves it, so time-outs are tested without waiting for them.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <string>
#include <utility>

#include "internal/platform/http/connection.hpp"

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
struct StreamOps<boost::beast::test::stream> {
  using Stream = boost::beast::test::stream;

  static std::string RemoteAddress(Stream&) { return "127.0.0.1:1"; }
  // The peer reads to the end, then the end of the stream; reading goes on.
  static void ShutdownSend(Stream& stream) { stream.close(); }
  // Also ends the pending read (as operation_aborted) and what is read
  // later (as the end of the stream).
  static void Close(Stream& stream) {
    stream.close();
    stream.close_remote();
  }
  void CancelWatch(Stream&) { watch_.emit(boost::asio::cancellation_type::all); }
  template <class Handler>
  auto Watch(Handler&& handler) {
    return boost::asio::bind_cancellation_slot(watch_.slot(), std::forward<Handler>(handler));
  }
  // The stream has no wait for readiness: what arrives first is read into
  // the framing's buffer, as the next request's first bytes.
  static Task<boost::system::error_code> WaitReadable(Stream& stream, RequestFraming& framing) {
    auto [ec, n] = co_await stream.async_read_some(
        framing.Prepare(512), boost::asio::as_tuple(boost::asio::use_awaitable));
    framing.Commit(n);
    co_return ec == boost::asio::error::eof ? boost::system::error_code() : ec;
  }
  // A stream in memory does not move between threads.
  static std::optional<ReleasedSocket> Release(Stream&) { return std::nullopt; }

 private:
  boost::asio::cancellation_signal watch_;
};

}  // namespace kestrova::http
