// A loopback TCP relay in front of the test database that passes sessions
// through but holds every cancel request: it accepts the connection and never
// answers, as a distant or overloaded server would, so whoever sends the
// cancel blocks until the relay goes away.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "internal/platform/task.hpp"
#include "tests/integration/pg_relay.hpp"

namespace kestrova::pg {

class CancelHoldingProxy {
 public:
  // Listens on listenPort, or on any free port with 0.
  explicit CancelHoldingProxy(std::uint16_t upstreamPort, std::uint16_t listenPort = 0)
      : upstream_(boost::asio::ip::make_address("127.0.0.1"), upstreamPort),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), listenPort}) {
    boost::asio::co_spawn(
        io_,
        AcceptEach(acceptor_,
                   [this](std::shared_ptr<Socket> client) { return Serve(std::move(client)); }),
        boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing the held sockets ends the cancel requests waiting on them.
  ~CancelHoldingProxy() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Held() const { return held_; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr std::uint32_t kCancelRequestCode = 80877102;

  // A cancel request starts with its length (16) and its code; a session
  // starts with its length and the protocol version.
  Task<void> Serve(std::shared_ptr<Socket> client) {
    std::array<unsigned char, 8> head{};
    auto [ec, n] =
        co_await boost::asio::async_read(*client, boost::asio::buffer(head), kRelayUseTuple);
    if (ec) {
      co_return;
    }
    const std::uint32_t code = BigEndian32(head.data() + 4);
    if (code == kCancelRequestCode) {
      holding_.push_back(client);
      ++held_;
      co_return;
    }
    auto server = std::make_shared<Socket>(io_);
    auto [connectError] = co_await server->async_connect(upstream_, kRelayUseTuple);
    if (connectError) {
      co_return;
    }
    auto [writeError, written] =
        co_await boost::asio::async_write(*server, boost::asio::buffer(head), kRelayUseTuple);
    if (writeError) {
      co_return;
    }
    boost::asio::co_spawn(io_, RelayBytes(client, server), boost::asio::detached);
    boost::asio::co_spawn(io_, RelayBytes(server, client), boost::asio::detached);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint upstream_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Socket>> holding_;  // touched only on the relay's thread
  std::atomic<int> held_{0};
  std::thread thread_;
};

}  // namespace kestrova::pg
