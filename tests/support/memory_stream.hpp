// Two connected ends of a byte stream in memory, with a TCP socket's
// manners where the connection loop relies on them: one read pending at a
// time, which cancel() ends (as operation_aborted); a wait until the stream
// can be read; shutdown of the sending side (the peer reads to the end,
// then the end of the stream); close (pending read aborted, later
// operations fail, the peer reads the end). Completions are posted to the
// stream's executor, never run inside the call that starts them.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::testing {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;
  using ReadHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;

  // Two ends connected to each other.
  static std::pair<MemoryStream, MemoryStream> Pair(const executor_type& executor) {
    auto shared = std::make_shared<Shared>();
    return {MemoryStream(executor, shared, 0), MemoryStream(executor, shared, 1)};
  }

  MemoryStream(MemoryStream&&) noexcept = default;
  MemoryStream& operator=(MemoryStream&&) noexcept = delete;

  executor_type get_executor() const { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer into = *boost::asio::buffer_sequence_begin(buffers);
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, into](auto handler) { startRead(ReadHandler(std::move(handler)), into, false); },
        token);
  }
  // Completes once the stream can be read (bytes, the end, or an error).
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          startRead(ReadHandler([handler = std::move(handler)](error_code ec, std::size_t) mutable {
                      std::move(handler)(ec);
                    }),
                    boost::asio::mutable_buffer(), true);
        },
        token);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::string bytes(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, bytes = std::move(bytes)](auto handler) mutable {
          const error_code ec = Write(bytes);
          complete(ReadHandler(std::move(handler)), ec, ec ? 0 : bytes.size());
        },
        token);
  }

  // Appends bytes for the peer at once.
  error_code Write(std::string_view bytes) {
    if (end().closed) {
      return boost::asio::error::bad_descriptor;
    }
    Side& peer = shared_->sides[1 - index_];
    if (peer.closed || end().sendShut) {
      return boost::asio::error::broken_pipe;
    }
    peer.bytes.append(bytes);
    wake(peer);
    return {};
  }
  void cancel() {
    Side& side = end();
    if (side.parked) {
      side.aborted = true;
      side.parked->cancel();
    }
  }
  // Sends no more: the peer reads what was sent, then the end of the stream.
  void shutdown_send() {
    end().sendShut = true;
    Side& peer = shared_->sides[1 - index_];
    peer.ended = true;
    wake(peer);
  }
  void close() {
    if (end().closed) {
      return;
    }
    shutdown_send();
    end().closed = true;
    cancel();
  }
  bool Closed() const { return end().closed; }

 private:
  // What one end reads, and its own state. A pending read waits on a timer
  // that never expires (so that, like a socket's, it belongs to the I/O
  // context, which destroys it at its shutdown) and is woken by cancelling
  // the wait.
  struct Side {
    std::string bytes;   // arrived and not yet read
    bool ended = false;  // the peer sends no more: the end after the bytes
    bool sendShut = false;
    bool closed = false;
    std::optional<boost::asio::steady_timer> parked;  // while a read is pending
    bool aborted = false;                             // the pending read is cancelled
  };
  struct Shared {
    Side sides[2];
  };

  MemoryStream(executor_type executor, std::shared_ptr<Shared> shared, int index)
      : executor_(std::move(executor)), shared_(std::move(shared)), index_(index) {}

  Side& end() const { return shared_->sides[index_]; }
  static bool readable(const Side& side) { return !side.bytes.empty() || side.ended; }

  void startRead(ReadHandler handler, boost::asio::mutable_buffer into, bool waitOnly) {
    Side& side = end();
    if (side.closed) {
      complete(std::move(handler), boost::asio::error::bad_descriptor, 0);
      return;
    }
    if ((!waitOnly && into.size() == 0) || readable(side)) {
      finishRead(executor_, side, std::move(handler), into, waitOnly);
      return;
    }
    side.aborted = false;
    side.parked.emplace(executor_, boost::asio::steady_timer::time_point::max());
    side.parked->async_wait([shared = shared_, &side, handler = std::move(handler), into, waitOnly,
                             executor = executor_](error_code) mutable {
      side.parked.reset();
      if (std::exchange(side.aborted, false)) {
        std::move(handler)(boost::asio::error::operation_aborted, 0);
        return;
      }
      finishRead(executor, side, std::move(handler), into, waitOnly);
    });
  }
  static void finishRead(const executor_type& executor, Side& side, ReadHandler handler,
                         boost::asio::mutable_buffer into, bool waitOnly) {
    if (waitOnly || into.size() == 0) {
      post(executor, std::move(handler), {}, 0);
    } else if (side.bytes.empty()) {
      post(executor, std::move(handler), boost::asio::error::eof, 0);
    } else {
      const std::size_t n = boost::asio::buffer_copy(into, boost::asio::buffer(side.bytes));
      side.bytes.erase(0, n);
      post(executor, std::move(handler), {}, n);
    }
  }
  // Wakes the pending read of side if it can complete.
  static void wake(Side& side) {
    if (side.parked && readable(side)) {
      side.parked->cancel();
    }
  }
  void complete(ReadHandler handler, error_code ec, std::size_t n) {
    post(executor_, std::move(handler), ec, n);
  }
  static void post(const executor_type& executor, ReadHandler handler, error_code ec,
                   std::size_t n) {
    boost::asio::post(
        executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  executor_type executor_;
  std::shared_ptr<Shared> shared_;
  int index_;
};

}  // namespace kestrova::testing
