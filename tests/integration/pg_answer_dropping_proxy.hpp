// A loopback TCP relay in front of the test database that, when told to,
// drops the server's answers to the next sync segment but passes its
// ReadyForQuery: the client sees a sync point with neither a result nor an
// error, as it may behind a pooler whose server session went away
// mid-answer.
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
#include <string>
#include <thread>

#include "internal/platform/task.hpp"
#include "tests/integration/pg_relay.hpp"

namespace kestrova::pg {

class AnswerDroppingProxy {
 public:
  explicit AnswerDroppingProxy(std::uint16_t upstreamPort)
      : upstream_(boost::asio::ip::make_address("127.0.0.1"), upstreamPort),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(
        io_,
        AcceptEach(acceptor_,
                   [this](std::shared_ptr<Socket> client) { return Serve(std::move(client)); }),
        boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AnswerDroppingProxy() {
    io_.stop();
    thread_.join();
  }
  AnswerDroppingProxy(const AnswerDroppingProxy&) = delete;
  AnswerDroppingProxy& operator=(const AnswerDroppingProxy&) = delete;

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The server's next answers, up to its next ReadyForQuery, on whichever
  // session they come, are dropped.
  void DropNextSegment() { armed_ = true; }
  // The messages dropped so far.
  int Dropped() const { return dropped_; }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr std::uint32_t kSSLRequestCode = 80877103;
  static constexpr std::uint32_t kGSSENCRequestCode = 80877104;

  // An encryption request is refused here ('N'), so that every byte the
  // server sends afterwards is a typed message.
  Task<void> Serve(std::shared_ptr<Socket> client) {
    std::array<unsigned char, 8> head{};
    for (int i = 0; i < 3; ++i) {
      auto [ec, n] =
          co_await boost::asio::async_read(*client, boost::asio::buffer(head), kRelayUseTuple);
      if (ec) {
        co_return;
      }
      const std::uint32_t code = BigEndian32(head.data() + 4);
      if (code != kSSLRequestCode && code != kGSSENCRequestCode) {
        break;
      }
      const char refused = 'N';
      auto [writeError, written] = co_await boost::asio::async_write(
          *client, boost::asio::buffer(&refused, 1), kRelayUseTuple);
      if (writeError) {
        co_return;
      }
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
    boost::asio::co_spawn(io_, RelayAnswers(server, client), boost::asio::detached);
  }

  // The server's messages one by one: a type byte and a length that counts
  // itself.
  Task<void> RelayAnswers(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::string message;
    while (true) {
      std::array<unsigned char, 5> head{};
      auto [ec, n] =
          co_await boost::asio::async_read(*from, boost::asio::buffer(head), kRelayUseTuple);
      const std::uint32_t length = ec ? 0 : BigEndian32(head.data() + 1);
      if (ec || length < 4) {
        break;
      }
      message.assign(reinterpret_cast<const char*>(head.data()), head.size());
      message.resize(head.size() + length - 4);
      auto [bodyError, read] = co_await boost::asio::async_read(
          *from, boost::asio::buffer(message.data() + head.size(), length - 4), kRelayUseTuple);
      if (bodyError) {
        break;
      }
      if (armed_) {
        if (head[0] != 'Z') {
          ++dropped_;
          continue;
        }
        armed_ = false;
      }
      auto [writeError, written] =
          co_await boost::asio::async_write(*to, boost::asio::buffer(message), kRelayUseTuple);
      if (writeError) {
        break;
      }
    }
    boost::system::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::endpoint upstream_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> armed_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

}  // namespace kestrova::pg
