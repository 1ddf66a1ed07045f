// What the loopback relays in front of the test database share: accepting
// sessions, passing bytes one way until either side ends, and reading the
// protocol's numbers.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>

#include "internal/platform/task.hpp"

namespace kestrova::pg {

inline constexpr auto kRelayUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A protocol integer: four bytes, most significant first.
inline std::uint32_t BigEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Accepts until the acceptor is closed or fails, and serves each client in
// a coroutine of its own: serve(std::shared_ptr<socket>) -> Task<void>.
template <class Serve>
Task<void> AcceptEach(boost::asio::ip::tcp::acceptor& acceptor, Serve serve) {
  while (true) {
    auto [ec, client] = co_await acceptor.async_accept(kRelayUseTuple);
    if (ec) {
      co_return;
    }
    boost::asio::co_spawn(acceptor.get_executor(),
                          serve(std::make_shared<boost::asio::ip::tcp::socket>(std::move(client))),
                          boost::asio::detached);
  }
}

// Copies from one socket to the other until either fails, then ends the
// sending side of the other.
inline Task<void> RelayBytes(std::shared_ptr<boost::asio::ip::tcp::socket> from,
                             std::shared_ptr<boost::asio::ip::tcp::socket> to) {
  std::array<char, 16384> buffer{};
  while (true) {
    auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buffer), kRelayUseTuple);
    if (ec) {
      break;
    }
    auto [writeError, written] = co_await boost::asio::async_write(
        *to, boost::asio::buffer(buffer.data(), n), kRelayUseTuple);
    if (writeError) {
      break;
    }
  }
  boost::system::error_code ignored;
  to->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace kestrova::pg
