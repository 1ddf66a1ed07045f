// The gate that bounds how many streams of one thread open (or catch up) at
// once: never more inside than its width, the rest let in first come first
// served as places are given back, and a waiter that goes away before its
// turn takes no place with it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "internal/service/event_stream_gate.hpp"

namespace kestrova::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Enters, stays inside for `hold`, and records the order of entry and the
// most inside at once.
Task<void> visit(StreamReadGate& gate, int id, std::chrono::milliseconds hold,
                 std::vector<int>& entered, std::size_t& mostInside) {
  StreamReadGate::Pass pass = co_await gate.Enter();
  entered.push_back(id);
  mostInside = std::max(mostInside, gate.Inside());
  asio::steady_timer timer(co_await asio::this_coro::executor, hold);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(StreamReadGate, LetsInAtMostItsWidthFirstComeFirstServed) {
  struct Case {
    std::size_t width;
    int visitors;
  };
  for (const Case c : {Case{1, 4}, Case{2, 7}, Case{5, 3}}) {
    asio::io_context io;
    StreamReadGate gate(c.width);
    std::vector<int> entered;
    std::size_t mostInside = 0;
    for (int i = 0; i < c.visitors; ++i) {
      asio::co_spawn(io, visit(gate, i, 5ms, entered, mostInside), asio::detached);
    }
    io.run_for(5s);  // bounded: each visit takes 5 ms
    EXPECT_EQ(mostInside, std::min(c.width, static_cast<std::size_t>(c.visitors)))
        << "width " << c.width;
    std::vector<int> order(static_cast<std::size_t>(c.visitors));
    for (int i = 0; i < c.visitors; ++i) {
      order[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_EQ(entered, order) << "width " << c.width;
    EXPECT_EQ(gate.Inside(), 0u);
    EXPECT_EQ(gate.Waiting(), 0u);
  }
}

TEST(StreamReadGate, AWaiterThatGoesAwayTakesNoPlace) {
  StreamReadGate gate(1);
  std::vector<int> entered;
  std::size_t mostInside = 0;
  {
    // The waiter's thread stops before its turn: its frame is destroyed
    // with the context, still in the queue.
    asio::io_context io;
    StreamReadGate::Pass held;
    asio::co_spawn(
        io, [&]() -> Task<void> { held = co_await gate.Enter(); }, asio::detached);
    asio::co_spawn(io, visit(gate, 1, 0ms, entered, mostInside), asio::detached);
    io.run_for(100ms);
    EXPECT_EQ(gate.Waiting(), 1u);
    held.Leave();  // hands the place to the waiter, which never runs to take it
  }
  // The place came back when the waiter's frame went: the next visitor enters.
  EXPECT_EQ(gate.Inside(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
  asio::io_context io;
  asio::co_spawn(io, visit(gate, 2, 0ms, entered, mostInside), asio::detached);
  io.run_for(1s);
  EXPECT_EQ(entered, std::vector<int>{2});
}

}  // namespace
}  // namespace kestrova::service
