#include "internal/platform/http/first_bytes.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

namespace kestrova::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

FirstBytesRoom::FirstBytesRoom(asio::io_context& context, Clock::duration readTimeout)
    : context_(context), readTimeout_(readTimeout) {}

void FirstBytesRoom::Admit(tcp::socket socket, std::shared_ptr<FirstBytesHost> host) {
  count_.fetch_add(1);
  auto waiter = std::make_unique<Waiter>(*this, std::move(socket), Clock::now(), std::move(host));
  if (!timer_) {
    timer_.emplace(context_);
  }
  waiting_.push_back(*waiter);
  wakeBy(waiter->deadline);
  // The bytes are only peeked at, into a byte every socket of the thread
  // shares: the connection made for them reads them itself. (A peek, unlike
  // a wait for readiness, also sees bytes that came before it began.)
  thread_local std::array<char, 1> peeked;
  Waiter& waiting = *waiter;
  waiting.socket.async_receive(
      asio::buffer(peeked), tcp::socket::message_peek,
      [waiter = std::move(waiter)](error_code, std::size_t) mutable {
        if (!waiter->socket.is_open()) {
          return;  // closed here meanwhile: the waiter tells its host it left
        }
        // Bytes, or the end of the stream or an error, which the connection
        // then reads as it would have.
        auto host = std::move(waiter->host);
        host->BytesCame(std::move(waiter->socket), waiter->since, waiter->deadline);
        waiter->room.leave(*waiter);
      });
}

template <class Due>
void FirstBytesRoom::closeWhile(Due due) {
  for (Waiter& waiter : waiting_) {
    if (!waiter.socket.is_open()) {
      continue;  // closed already, its read not yet ended
    }
    if (!due(waiter)) {
      return;
    }
    error_code ignored;
    waiter.socket.shutdown(tcp::socket::shutdown_both, ignored);
    waiter.socket.close(ignored);  // ends its read, which frees it
  }
}

void FirstBytesRoom::CloseWaitingSince(Clock::time_point before) {
  closeWhile([before](const Waiter& waiter) { return waiter.since <= before; });
}

void FirstBytesRoom::CloseAll() {
  closeWhile([](const Waiter&) { return true; });
}

void FirstBytesRoom::leave(Waiter& waiter) {
  waiter.unlink();
  count_.fetch_sub(1);
  if (waiting_.empty()) {
    timer_.reset();  // its pending wait ends as cancelled
    timing_ = false;
  }
}

void FirstBytesRoom::wakeBy(Clock::time_point at) {
  if (timing_ && timerAt_ <= at) {
    return;
  }
  timing_ = true;
  timerAt_ = at;
  timer_->expires_at(at);
  timer_->async_wait([self = shared_from_this()](error_code ec) {
    if (ec) {
      return;  // replaced by a wait for an earlier time
    }
    self->timing_ = false;
    self->expire();
  });
}

void FirstBytesRoom::expire() {
  // A read that runs past its deadline ends the connection without an answer.
  const auto now = Clock::now();
  closeWhile([now](const Waiter& waiter) { return waiter.deadline <= now; });
  for (const Waiter& waiter : waiting_) {
    if (waiter.socket.is_open()) {
      wakeBy(waiter.deadline);
      return;
    }
  }
}

}  // namespace kestrova::http
