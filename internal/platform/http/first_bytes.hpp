// New connections waiting for their first bytes on one I/O context, before
// any connection object is made for them. Clients often connect and send a
// moment later (thousands at once when many reconnect together): meanwhile
// each holds only its socket and a small entry here, under the read
// deadline it was accepted with, and one timer of the room serves them all.
// The room holds that timer only while sockets wait: a room may outlive its
// context, and what a context held goes with it.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace kestrova::http {

// Who takes over a socket once its first bytes have come, and who learns of
// one that ended before.
class FirstBytesHost {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~FirstBytesHost() = default;
  // On the room's thread: the socket has bytes to read (or its stream has
  // ended), none read yet; its first request is due by readDeadline.
  virtual void BytesCame(boost::asio::ip::tcp::socket socket, Clock::time_point since,
                         Clock::time_point readDeadline) = 0;
  // A socket closed before its first bytes came: its read deadline passed,
  // or the server closed it.
  virtual void Left() = 0;
};

// The sockets waiting on one context, in the order they came. Used only on
// that context's thread; the server posts to it what it asks of it.
class FirstBytesRoom : public std::enable_shared_from_this<FirstBytesRoom> {
 public:
  using Clock = FirstBytesHost::Clock;
  FirstBytesRoom(boost::asio::io_context& context, Clock::duration readTimeout);

  boost::asio::io_context& Context() const { return context_; }
  // Any thread: how many sockets wait (from the start of Admit to the end
  // of their wait, after the host has taken one over).
  std::size_t Count() const { return count_.load(); }
  // Waits for socket's first bytes until the read time-out from now, then
  // hands it to host (or tells host it left). The socket runs on this
  // room's context; host is kept alive while the socket waits.
  void Admit(boost::asio::ip::tcp::socket socket, std::shared_ptr<FirstBytesHost> host);
  // Closes the sockets waiting since before (or at) the given time.
  void CloseWaitingSince(Clock::time_point before);
  void CloseAll();

 private:
  using Hook =
      boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  // One socket waiting, owned by its pending read: dropped unrun with its
  // context, it still tells the host it left.
  struct Waiter : Hook {
    Waiter(FirstBytesRoom& room, boost::asio::ip::tcp::socket socket, Clock::time_point since,
           std::shared_ptr<FirstBytesHost> host)
        : room(room),
          socket(std::move(socket)),
          since(since),
          deadline(since + room.readTimeout_),
          host(std::move(host)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (host) {
        room.leave(*this);
        host->Left();
      }
    }
    FirstBytesRoom& room;  // alive while the host is
    boost::asio::ip::tcp::socket socket;
    Clock::time_point since;
    Clock::time_point deadline;
    std::shared_ptr<FirstBytesHost> host;  // none once handed over
  };
  using Waiting = boost::intrusive::list<Waiter, boost::intrusive::base_hook<Hook>,
                                         boost::intrusive::constant_time_size<false>>;

  // Closes the open sockets from the oldest on while due(waiter) holds.
  template <class Due>
  void closeWhile(Due due);
  // Takes waiter out, and from the count; the timer goes with the last one.
  void leave(Waiter& waiter);
  // Has the timer wake at the latest at `at`.
  void wakeBy(Clock::time_point at);
  void expire();

  boost::asio::io_context& context_;
  const Clock::duration readTimeout_;
  std::optional<boost::asio::steady_timer> timer_;  // while sockets wait
  bool timing_ = false;                             // a wait of timer_ is pending, until timerAt_
  Clock::time_point timerAt_{};
  // Oldest first, and so also by deadline. An entry whose socket the room
  // closed stays until its read has ended.
  Waiting waiting_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace kestrova::http
