// One client connection: its requests read, handed to the handler and
// answered one after another on one coroutine, under the read, write and
// idle time-outs. Internal to the server (server.cpp accepts connections
// and drives shutdown through the state below).
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/error.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/request_framing.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/wakeup.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::http {

class ConnectionBase;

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

// A socket released from the connection that accepted it, on its way to the
// thread that serves it next. It owns the descriptor: one that is never
// taken over (its hand-over dropped unrun) closes it.
class ReleasedSocket {
 public:
  using native_handle_type = boost::asio::ip::tcp::socket::native_handle_type;
  explicit ReleasedSocket(native_handle_type handle) : handle_(handle) {}
  ReleasedSocket(ReleasedSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  ReleasedSocket& operator=(ReleasedSocket&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~ReleasedSocket() {
    if (handle_ >= 0) {
      ::close(handle_);
    }
  }
  // Hands the descriptor to socket; on failure it stays owned here.
  boost::system::error_code AssignTo(boost::asio::ip::tcp::socket& socket,
                                     const boost::asio::ip::tcp& protocol) {
    boost::system::error_code ec;
    socket.assign(protocol, handle_, ec);
    if (!ec) {
      handle_ = -1;
    }
    return ec;
  }

 private:
  native_handle_type handle_;
};

// What a connection needs from the server that accepted it, which it keeps
// alive for as long as it runs.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ServerOptions& Options() const = 0;
  virtual bool ShuttingDown() const = 0;
  // The connection has ended: its socket is closed (or is, at the latest, as
  // the connection is destroyed, which calls this if nothing else did).
  virtual void Forget(ConnectionBase* connection) = 0;
  // Whether a connection that runs on executor moves elsewhere once the
  // headers of its first request are read and accepted. By default
  // connections stay where they are.
  virtual bool MovesOn(const boost::asio::any_io_executor& /*executor*/) const { return false; }
  // A request whose headers are read, on its way to another thread with its
  // connection: the socket (of the listener's protocol), released from the
  // connection that read them, what has been received and parsed, and the
  // deadline of the read.
  struct Handover {
    using TimePoint = std::chrono::steady_clock::time_point;
    ReleasedSocket socket;
    std::unique_ptr<RequestFraming> framing;
    std::chrono::steady_clock::time_point readDeadline;
  };
  // Takes over a connection that moves on (in place of Forget). Dropping
  // the hand-over closes its socket.
  virtual void Adopt(ConnectionBase* /*from*/, Handover /*handover*/) {}
};

// "host:port", with an IPv6 address in brackets.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// What of a connection the server reaches from other threads: its state,
// the claim for closing, and where to post the close.
class ConnectionBase {
 public:
  using ServerClock = std::chrono::steady_clock;

  ConnectionBase(boost::asio::any_io_executor executor, ConnState initial)
      : executor_(std::move(executor)),
        state_(initial),
        stateSince_(ServerClock::now().time_since_epoch().count()) {}
  virtual ~ConnectionBase() = default;
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // Any thread.
  const boost::asio::any_io_executor& Executor() const { return executor_; }
  ConnState State() const { return state_.load(); }
  ServerClock::time_point StateSince() const {
    return ServerClock::time_point(ServerClock::duration(stateSince_.load()));
  }
  // Claims a New or Idle connection for closing; true when it did, and the
  // caller then has CloseSocket run on the connection's thread.
  bool TryMarkClosing(ConnState from) {
    return state_.compare_exchange_strong(from, ConnState::Closing);
  }
  // Before the connection runs: a new connection whose socket waited for
  // its first bytes is new since the socket was accepted.
  void NewSince(ServerClock::time_point since) {
    stateSince_.store(since.time_since_epoch().count());
  }

  // On the connection's thread. CloseSocket closes the socket and cancels
  // every timer; a deadline armed later does not wait, so nothing is left
  // to keep the connection alive once its loop has seen the close.
  virtual void CloseSocket() = 0;
  // Also cancels the request in progress.
  virtual void ForceClose() = 0;

 protected:
  void setState(ConnState s) {
    state_.store(s);
    stateSince_.store(ServerClock::now().time_since_epoch().count());
  }
  void markClosed() { state_.store(ConnState::Closed); }
  // Moves to Active unless the server has claimed the connection meanwhile.
  bool enterActive() {
    ConnState from = state_.load();
    if ((from != ConnState::New && from != ConnState::Idle) ||
        !state_.compare_exchange_strong(from, ConnState::Active)) {
      return false;
    }
    stateSince_.store(ServerClock::now().time_since_epoch().count());
    return true;
  }
  // Test builds: whether the calling thread serves the connection (or no
  // thread runs its context any more, and whoever destroys the context
  // destroys what it still holds).
  bool onOwnThread() const;

 private:
  boost::asio::any_io_executor executor_;
  std::atomic<ConnState> state_;
  std::atomic<ServerClock::rep> stateSince_;
};

// What a connection does with its stream beyond reading and writing, for
// each kind of stream it runs on (the TCP socket here; an in-memory stream
// in tests).
template <class Stream>
struct StreamOps;

template <>
struct StreamOps<boost::asio::ip::tcp::socket> {
  using Socket = boost::asio::ip::tcp::socket;
  static std::string RemoteAddress(Socket& socket);
  static void ShutdownSend(Socket& socket);
  static void Close(Socket& socket);
  // Sends what the socket takes now, without waiting: the number of bytes
  // sent, 0 also on a failure (which the write that follows reports).
  static std::size_t TrySend(Socket& socket, std::string_view bytes);
  // Ends the pending read of the watch (as operation_aborted).
  void CancelWatch(Socket& socket);
  // Binds the watch's read to what CancelWatch ends.
  template <class Handler>
  Handler&& Watch(Handler&& handler) {
    return std::forward<Handler>(handler);
  }
  // Waits until the socket can be read, holding no buffer meanwhile
  // (completes with an error_code).
  template <class Token>
  static auto WaitReadable(Socket& socket, Token&& token) {
    return socket.async_wait(Socket::wait_read, std::forward<Token>(token));
  }
  // Waits until the socket has bytes to read or has ended, holding no
  // buffer meanwhile: the bytes are only peeked at, into a byte every
  // connection of the thread shares (unlike WaitReadable, this waits on a
  // socket that has never been read).
  template <class Token>
  static auto WaitForBytes(Socket& socket, Token&& token) {
    thread_local std::array<char, 1> peeked;
    return socket.async_receive(boost::asio::buffer(peeked), Socket::message_peek,
                                std::forward<Token>(token));
  }
  // The descriptor, released from the socket; nullopt when it cannot be.
  static std::optional<ReleasedSocket> Release(Socket& socket);
};

// One client connection on Stream, its deadlines kept by Clock. The service
// runs Connection (a TCP socket and the steady clock); tests run the same
// loop in memory with a clock they move by hand.
template <class Stream, class Clock = std::chrono::steady_clock>
class BasicConnection final : public ConnectionBase,
                              public BodySource,
                              public StreamingWriter,
                              public std::enable_shared_from_this<BasicConnection<Stream, Clock>> {
 public:
  using error_code = boost::system::error_code;
  using Timer = boost::asio::basic_waitable_timer<Clock>;

  // What the connection's loop is doing. Only the connection's own thread
  // reads or changes it (ConnState is what the server sees from outside).
  // The legal moves, checked on every change in test builds (LegalMove):
  //
  //   ReadingHeaders -> Handling       the headers are read and accepted
  //   ReadingHeaders -> Writing        the server refuses them itself
  //   ReadingHeaders -> HandedOver     the request moves on to another thread
  //   Handling       -> ReadingBody    the handler reads the body, or its rest is dropped after it
  //   ReadingBody    -> Handling       the body is read
  //   Handling       -> Writing        the handler's answer goes out
  //   Handling       -> Streaming      the handler sends its answer as it makes it
  //   ReadingBody    -> Writing        the body broke a limit: the server's refusal goes out
  //   Writing        -> Waiting        the connection stays for the next request
  //   Writing        -> Lingering      the answer ends it while the client may still send
  //   Waiting        -> ReadingHeaders the next request begins (or is buffered already)
  //   Lingering      -> Closed
  //   Streaming      -> Closed         the streamed answer has ended, and the connection with it
  //   any but HandedOver -> Closed     the socket is closed (an end, a failure, a deadline, the
  //   server)
  //
  // A connection begins in ReadingHeaders, or in Handling when it was taken
  // over with the headers of its first request read. HandedOver and Closed
  // are final: nothing arms a deadline or touches the socket after them, and
  // a move asked for once there is ignored while the loop unwinds.
  enum class Phase : std::uint8_t {
    ReadingHeaders,
    Handling,  // the handler runs; the watch may be pending
    ReadingBody,
    Writing,
    Waiting,  // between requests, under the idle time-out
    Lingering,
    Streaming,  // the handler runs and sends its answer piece by piece (StreamingWriter)
    HandedOver,
    Closed,
  };
  static bool LegalMove(Phase from, Phase to);

  // With framing, a connection taken over from another, which read the
  // headers of the request it starts with (ConnectionHost::Handover): it
  // starts Active. Without framing but with a read deadline, a new
  // connection whose first bytes have come (the server waited for them): it
  // reads its first request under that deadline.
  BasicConnection(std::shared_ptr<ConnectionHost> host, Stream stream,
                  std::unique_ptr<RequestFraming> framing = nullptr,
                  typename Clock::time_point readDeadline = {});
  // On the connection's thread (asserted in test builds), or by whoever
  // destroys its context once no thread runs it.
  ~BasicConnection() override;

  // Serves requests until the connection ends.
  Task<void> Run();

  // On the connection's thread.
  Phase CurrentPhase() const { return phase_; }
  void CloseSocket() override;
  void ForceClose() override;

  Task<Result<std::string_view>> ReadAll() override;
  int RefusalStatus() const override;
  // The answer of the request being handled, sent as it is made.
  Task<bool> Send(std::string_view bytes) override;

 private:
  using TimePoint = typename Clock::time_point;
  // A deadline on one direction of the socket, with its timer. Its expiry
  // ends the connection when an operation it bounds is in progress (under a
  // Bounded guard); otherwise it only makes the next such operation fail.
  // Its timer is set again only when the deadline comes earlier than the
  // wait already pending; a wait that ends before a deadline that has moved
  // later waits again, so a busy connection sets its timers about once per
  // time-out instead of several times per request.
  struct Deadline {
    explicit Deadline(const boost::asio::any_io_executor& executor) : timer(executor) {}
    enum class State { Off, Armed, Expired };
    Timer timer;
    State state = State::Off;
    TimePoint at{};
    bool busy = false;     // an operation it bounds is in progress
    bool waiting = false;  // the timer has a wait pending, until timerAt
    TimePoint timerAt{};
    bool Expired() const { return state == State::Expired; }
  };
  // For its scope an operation bounded by deadline is in progress (arming the
  // deadline first when given a time): the deadline's expiry meanwhile
  // closes the connection. Every read and write of the socket runs under one.
  class Bounded {
   public:
    explicit Bounded(Deadline& deadline);
    Bounded(BasicConnection& connection, Deadline& deadline, TimePoint at);
    ~Bounded() { deadline_.busy = false; }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

   private:
    Deadline& deadline_;
  };
  // "100 Continue": not asked for (or not possible), owed until the handler
  // first reads the body, or sent.
  enum class Continue { NotAsked, Owed, Sent };
  // The read that watches for the client going away while the handler
  // runs, and what it saw. It stays pending after the answer, as the wait
  // for the next request and its first bytes.
  enum class Watch { Off, Watching, Stopping, PeerGone };
  // How a connection that waits for its next request goes on, by its watch
  // and what it has buffered.
  enum class NextRequest {
    Gone,          // the watch saw the client leave
    Buffered,      // pipelined bytes are there: read them (the watch stopped first)
    AfterWatch,    // the pending watch's read is the wait
    WhenReadable,  // no watch: wait for the socket without holding a buffer
  };
  NextRequest nextRequest() const;
  struct BodyFailure {
    kestrova::Error error;
    // The server's answer in place of the handler's, if the failure has one.
    std::optional<std::string> refusal;
  };

  bool closed() const { return phase_ == Phase::HandedOver || phase_ == Phase::Closed; }
  void moveTo(Phase next);
  // Tells the host the connection has ended, once.
  void forget();

  void arm(Deadline& deadline, TimePoint at);
  void wait(Deadline& deadline);
  static void disarm(Deadline& deadline) { deadline.state = Deadline::State::Off; }
  void cancelTimers();

  // Reads more of the request into the framing buffer.
  Task<error_code> readMore();
  // A new connection waits for its first bytes without a read buffer.
  Task<void> awaitFirstBytes();
  // Reads until the request's headers (or its body) are parsed or fail.
  enum class Part { Header, Body };
  Task<error_code> readParsed(Part part);

  void startWatch();
  // The end of the watch's read. Should the read be dropped unrun (its
  // context destroyed), so is the loop's wait for it, and with it what the
  // loop holds.
  class WatchEnd {
   public:
    // keep: the bytes read are the next request's (not a stream's).
    WatchEnd(std::shared_ptr<BasicConnection> connection, bool keep)
        : connection_(std::move(connection)), keep_(keep) {}
    WatchEnd(WatchEnd&&) noexcept = default;
    WatchEnd& operator=(WatchEnd&&) = delete;
    ~WatchEnd() {
      if (connection_) {
        connection_->watchDone_.Drop();
      }
    }
    void operator()(error_code ec, std::size_t n);

   private:
    std::shared_ptr<BasicConnection> connection_;
    bool keep_;
  };
  // The watch's read has ended: with the first bytes of the next request
  // (kept in the framing when keep), stopped, or with the client gone.
  void watchCompleted(error_code ec, std::size_t n, bool keep);
  // Cancels the watch and waits until it has ended.
  Task<void> stopWatch();
  // Once the answer streams: frees the request's framing, and watches with
  // no buffer of the connection's own.
  Task<void> watchAsStream();

  Task<bool> write(std::string_view bytes);
  // Writes out_, then closes.
  Task<void> writeRawAndClose();
  // Gives the client time to read the answer before the socket closes,
  // reading and dropping at most drain bytes of what it still sends.
  Task<void> lingerAndClose(std::size_t drain);
  Task<bool> discardUnreadBody();
  // Ends a streamed answer; the connection closes with it.
  Task<void> endStream();
  Task<bool> serveOne(bool& closeAfter);
  // Hands the connection, with the request whose headers it has read, over
  // to the host (ConnectionHost::Adopt); false when the socket could not be
  // released, and the connection goes on here.
  bool moveOn();

  std::shared_ptr<ConnectionHost> host_;
  const ServerOptions& options_;
  Stream stream_;
  StreamOps<Stream> ops_;
  Deadline read_;
  Deadline write_;
  // Wakes the loop as the watch ends, on the thread that saw it end.
  Wakeup watchDone_;
  // The pause of a lingering connection that has read all it drops.
  Timer lingerPause_;
  const bool movesOn_;
  const bool bytesCame_;  // a new connection whose first bytes have come
  // Held apart, so that a request being read can move to another thread
  // with its parser; none once the answer streams.
  std::unique_ptr<RequestFraming> framing_;
  std::string remoteAddr_;

  Phase phase_;
  bool hostTold_ = false;  // Forget (or Adopt) has been called

  // The request being served.
  ContextPtr context_;
  Continue continue_ = Continue::NotAsked;
  Watch watch_ = Watch::Off;
  std::optional<BodyFailure> bodyFailure_;
  ResponseBuffer response_;
  std::string out_;
  bool http10_ = false;  // the request being served is HTTP/1.0
};

// The service's connection.
using Connection = BasicConnection<boost::asio::ip::tcp::socket>;
extern template class BasicConnection<boost::asio::ip::tcp::socket>;

}  // namespace kestrova::http
