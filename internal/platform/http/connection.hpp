// One client connection: its requests read, handed to the handler and
// answered one after another on one coroutine, under the read, write and
// idle time-outs. Internal to the server (server.cpp accepts connections
// and drives shutdown through the state below).
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/request_framing.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::http {

class Connection;

// The state of a connection as the server sees it. The legal moves:
//
//   New     -> Active    the first request's headers are read        (connection)
//   Active  -> Idle      its answer is written, the connection stays (connection)
//   Idle    -> Active    the next request's headers are read         (connection)
//   New     -> Closing   shutdown: no complete header within the grace (server)
//   Idle    -> Closing   shutdown, or room is needed at the descriptor limit (server)
//   any     -> Closed    the socket is closed                        (connection)
//
// A connection claimed as Closing never becomes Active again; the server
// then has its socket closed on the connection's own thread. New and Idle
// connections are reading (or waiting for) a request, Active ones serving one.
enum class ConnState { New, Active, Idle, Closing, Closed };

// What a connection needs from the server that accepted it, which it keeps
// alive for as long as it runs.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ServerOptions& Options() const = 0;
  virtual bool ShuttingDown() const = 0;
  // The connection has ended: its socket is closed.
  virtual void Forget(Connection* connection) = 0;
  // Whether a connection that runs on executor moves elsewhere once the
  // headers of its first request are read and accepted. By default
  // connections stay where they are.
  virtual bool MovesOn(const boost::asio::any_io_executor& /*executor*/) const { return false; }
  // A request whose headers are read, on its way to another thread with its
  // connection: the socket (of the listener's protocol), released from the
  // connection that read them, what has been received and parsed, and the
  // deadline of the read.
  struct Handover {
    boost::asio::ip::tcp::socket::native_handle_type socket;
    std::unique_ptr<RequestFraming> framing;
    std::chrono::steady_clock::time_point readDeadline;
  };
  // Takes over a connection that moves on (in place of Forget).
  virtual void Adopt(Connection* /*from*/, Handover handover) { ::close(handover.socket); }
};

// "host:port", with an IPv6 address in brackets.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

class Connection : public std::enable_shared_from_this<Connection>, public BodySource {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;
  using tcp = boost::asio::ip::tcp;

  // With framing, a connection taken over from another, which read the
  // headers of the request it starts with (ConnectionHost::Handover): it
  // starts Active.
  Connection(std::shared_ptr<ConnectionHost> host, tcp::socket socket,
             std::unique_ptr<RequestFraming> framing = nullptr,
             Clock::time_point readDeadline = {});

  // Serves requests until the connection ends.
  Task<void> Run();
  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  // Any thread.
  ConnState State() const { return state_.load(); }
  Clock::time_point StateSince() const {
    return Clock::time_point(Clock::duration(stateSince_.load()));
  }
  // Claims a New or Idle connection for closing; true when it did, and the
  // caller then has CloseSocket run on the connection's thread.
  bool TryMarkClosing(ConnState from) {
    return state_.compare_exchange_strong(from, ConnState::Closing);
  }

  // On the connection's thread.
  void CloseSocket();
  // Also cancels the request in progress.
  void ForceClose();

  Task<Result<std::string_view>> ReadAll() override;

 private:
  // A deadline on one direction of the socket. Its expiry ends the
  // connection when an operation it bounds is in progress; otherwise it
  // only makes the next such operation fail.
  // Its timer is set again only when the deadline comes earlier than the
  // wait already pending; a wait that ends before a deadline that has moved
  // later waits again, so a busy connection sets its timers about once per
  // time-out instead of several times per request.
  struct Deadline {
    enum class State { Off, Armed, Expired };
    State state = State::Off;
    Clock::time_point at{};
    bool busy = false;     // an operation it bounds is in progress
    bool waiting = false;  // the timer has a wait pending, until timerAt
    Clock::time_point timerAt{};
    bool Expired() const { return state == State::Expired; }
  };
  // "100 Continue": not asked for (or not possible), owed until the handler
  // first reads the body, or sent.
  enum class Continue { NotAsked, Owed, Sent };
  // The read that watches for the client going away while the handler
  // runs, and what it saw. It stays pending after the answer, as the wait
  // for the next request and its first bytes.
  enum class Watch { Off, Watching, Stopping, PeerGone };
  struct BodyFailure {
    kestrova::Error error;
    // The server's answer in place of the handler's, if the failure has one.
    std::optional<std::string> refusal;
  };

  bool closed() const { return state_.load() == ConnState::Closed; }
  void setState(ConnState s);
  // Moves to Active unless the server has claimed the connection meanwhile.
  bool enterActive();

  void arm(Deadline& deadline, boost::asio::steady_timer& timer, Clock::time_point at);
  void wait(Deadline& deadline, boost::asio::steady_timer& timer);
  static void disarm(Deadline& deadline) { deadline.state = Deadline::State::Off; }

  // Reads more of the request into the framing buffer.
  Task<error_code> readMore();
  // Reads until the request's headers (or its body) are parsed or fail.
  enum class Part { Header, Body };
  Task<error_code> readParsed(Part part);

  void startWatch();
  // Cancels the watch and waits until it has ended.
  Task<void> stopWatch();

  Task<bool> write(std::string_view bytes);
  // Writes out_, then closes.
  Task<void> writeRawAndClose();
  // Gives the client time to read the answer before the socket closes,
  // reading and dropping at most drain bytes of what it still sends.
  Task<void> lingerAndClose(std::size_t drain);
  Task<bool> discardUnreadBody();
  Task<bool> serveOne(bool& closeAfter);
  // Hands the connection, with the request whose headers it has read, over
  // to the host (ConnectionHost::Adopt); false when the socket could not be
  // released, and the connection goes on here.
  bool moveOn();

  std::shared_ptr<ConnectionHost> host_;
  const ServerOptions& options_;
  tcp::socket socket_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer writeTimer_;
  boost::asio::steady_timer watchDone_;
  // Taken over with the headers of its first request read.
  const bool carried_;
  const bool movesOn_;
  // Held apart, so that a request being read can move to another thread
  // with its parser.
  std::unique_ptr<RequestFraming> framing_;
  std::string remoteAddr_;

  std::atomic<ConnState> state_{ConnState::New};
  std::atomic<Clock::rep> stateSince_;
  Deadline read_;
  Deadline write_;

  // The request being served.
  ContextPtr context_;
  Continue continue_ = Continue::NotAsked;
  Watch watch_ = Watch::Off;
  std::optional<BodyFailure> bodyFailure_;
  ResponseBuffer response_;
  std::string out_;
};

}  // namespace kestrova::http
