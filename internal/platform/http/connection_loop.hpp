// The connection loop's definitions (BasicConnection<Stream, Clock>), for
// the translation units that instantiate it: connection.cpp for the service's
// TCP connection, tests for an in-memory stream and a clock moved by hand.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <exception>
#include <iterator>
#include <tuple>
#include <type_traits>

#include "internal/platform/check.hpp"
#include "internal/platform/http/connection.hpp"
#include "internal/platform/http/observer.hpp"
#include "internal/platform/log/logger.hpp"

namespace kestrova::http {

namespace connection_loop {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Room for the request line and header framing beyond the header limit.
inline constexpr std::size_t kHeaderSlack = 4096;
// An unread body up to this size is read and dropped so the connection can
// serve the next request; a larger one closes the connection instead.
inline constexpr std::size_t kMaxDiscardBytes = 256 << 10;
// What is read and dropped while a connection lingers (ServerOptions::
// lingerTime) before it closes: the rest of an ordinary body after an
// early answer, and less after a refusal, which is often an attack.
inline constexpr std::size_t kMaxUnreadDrainBytes = (1 << 20) + (64 << 10);
inline constexpr std::size_t kRefusalDrainBytes = 64 << 10;
// What the watch reads at most: the whole of a typical API request's
// headers, little for an idle connection to hold.
inline constexpr std::size_t kWatchBytes = 512;

inline RequestLimits requestLimits(const ServerOptions& options) {
  return RequestLimits{.headerBytes = options.maxHeaderBytes + kHeaderSlack,
                       .bodyBytes = options.maxBodyBytes};
}

}  // namespace connection_loop

// The loop's own names, for its definitions below (this header is included
// only where the loop is instantiated).
using namespace connection_loop;

template <class Stream, class Clock>
bool BasicConnection<Stream, Clock>::LegalMove(Phase from, Phase to) {
  // Each move written once: moves[from] has the bit of every phase it may
  // move to.
  constexpr auto bit = [](Phase p) {
    return static_cast<std::uint16_t>(1u << static_cast<unsigned>(p));
  };
  constexpr std::uint16_t kClosedBit = bit(Phase::Closed);
  constexpr std::array<std::uint16_t, 9> kLegalMoves = [&] {
    std::array<std::uint16_t, 9> moves{};
    auto allow = [&moves](Phase from, std::uint16_t to) {
      moves[static_cast<std::size_t>(from)] = to;
    };
    allow(Phase::ReadingHeaders,
          bit(Phase::Handling) | bit(Phase::Writing) | bit(Phase::HandedOver) | kClosedBit);
    allow(Phase::Handling,
          bit(Phase::ReadingBody) | bit(Phase::Writing) | bit(Phase::Streaming) | kClosedBit);
    allow(Phase::ReadingBody, bit(Phase::Handling) | bit(Phase::Writing) | kClosedBit);
    allow(Phase::Writing, bit(Phase::Waiting) | bit(Phase::Lingering) | kClosedBit);
    allow(Phase::Waiting, bit(Phase::ReadingHeaders) | kClosedBit);
    allow(Phase::Lingering, kClosedBit);
    allow(Phase::Streaming, kClosedBit);
    allow(Phase::HandedOver, 0);
    allow(Phase::Closed, 0);
    return moves;
  }();
  return (kLegalMoves[static_cast<std::size_t>(from)] & bit(to)) != 0;
}

template <class Stream, class Clock>
BasicConnection<Stream, Clock>::BasicConnection(std::shared_ptr<ConnectionHost> host, Stream stream,
                                                std::unique_ptr<RequestFraming> framing,
                                                TimePoint readDeadline)
    : ConnectionBase(stream.get_executor(),
                     framing != nullptr ? ConnState::Active : ConnState::New),
      host_(std::move(host)),
      options_(host_->Options()),
      stream_(std::move(stream)),
      read_(Executor()),
      write_(Executor()),
      lingerPause_(Executor()),
      movesOn_(framing == nullptr && host_->MovesOn(Executor())),
      bytesCame_(framing == nullptr && readDeadline != TimePoint{}),
      phase_(framing != nullptr ? Phase::Handling : Phase::ReadingHeaders) {
  framing_ = framing != nullptr ? std::move(framing)
                                : std::make_unique<RequestFraming>(requestLimits(options_));
  read_.at = readDeadline;
  response_.SetStreaming(this);
}

template <class Stream, class Clock>
BasicConnection<Stream, Clock>::~BasicConnection() {
  KESTROVA_ASSERT(onOwnThread(), "a connection is freed on the thread that serves it");
  // One whose loop never ended (dropped with its context unrun) is
  // forgotten here: the host may rely on it being alive while it knows it.
  forget();
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::forget() {
  if (!hostTold_) {
    hostTold_ = true;
    host_->Forget(this);
  }
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::moveTo(Phase next) {
  if (closed()) {
    return;  // final: the loop only unwinds from here
  }
  KESTROVA_ASSERT(LegalMove(phase_, next), "a connection moves only as Connection::Phase allows");
  phase_ = next;
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::cancelTimers() {
  read_.timer.cancel();
  write_.timer.cancel();
  read_.waiting = false;
  write_.waiting = false;
  lingerPause_.cancel();
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::CloseSocket() {
  if (closed()) {
    return;
  }
  moveTo(Phase::Closed);
  markClosed();
  StreamOps<Stream>::Close(stream_);
  cancelTimers();
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::ForceClose() {
  if (context_) {
    context_->Cancel();
  }
  CloseSocket();
}

template <class Stream, class Clock>
BasicConnection<Stream, Clock>::Bounded::Bounded(Deadline& deadline) : deadline_(deadline) {
  KESTROVA_ASSERT(!deadline.busy, "one bounded operation at a time in each direction");
  deadline.busy = true;
}

template <class Stream, class Clock>
BasicConnection<Stream, Clock>::Bounded::Bounded(BasicConnection& connection, Deadline& deadline,
                                                 TimePoint at)
    : Bounded(deadline) {
  connection.arm(deadline, at);
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::arm(Deadline& deadline, Clock::time_point at) {
  deadline.state = Deadline::State::Armed;
  deadline.at = at;
  if (closed()) {
    return;  // nothing waits for a deadline once the socket is gone
  }
  if (!deadline.waiting || deadline.timerAt > at) {
    wait(deadline);
  }
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::wait(Deadline& deadline) {
  deadline.waiting = true;
  deadline.timerAt = deadline.at;
  deadline.timer.expires_at(deadline.at);
  deadline.timer.async_wait([self = this->shared_from_this(), &deadline](error_code ec) {
    if (ec) {
      return;  // replaced by a wait for an earlier deadline, or the socket closed
    }
    deadline.waiting = false;
    if (deadline.state != Deadline::State::Armed || self->closed()) {
      return;
    }
    if (Clock::now() < deadline.at) {
      self->wait(deadline);  // the deadline has moved later meanwhile
      return;
    }
    // A read that runs past its deadline ends the connection without an
    // answer; a handler that runs past the write deadline keeps running and
    // only its answer fails.
    deadline.state = Deadline::State::Expired;
    if (deadline.busy) {
      self->CloseSocket();
    }
  });
}

template <class Stream, class Clock>
Task<boost::system::error_code> BasicConnection<Stream, Clock>::readMore() {
  if (read_.Expired()) {
    co_return asio::error::timed_out;
  }
  if (closed()) {
    co_return asio::error::bad_descriptor;  // as a read of a closed socket
  }
  auto space = framing_->Prepare();
  if (space.size() == 0) {
    co_return bhttp::error::buffer_overflow;
  }
  std::size_t n = 0;
  error_code ec;
  {
    Bounded reading(read_);
    std::tie(ec, n) = co_await stream_.async_read_some(space, nothrow);
  }
  framing_->Commit(n);
  if (ec == asio::error::eof) {
    co_return framing_->EndOfStream();
  }
  co_return ec;
}

template <class Stream, class Clock>
Task<void> BasicConnection<Stream, Clock>::awaitFirstBytes() {
  // Many clients may connect at once and send their requests a moment
  // later: until a request comes, a new connection holds no buffer for it.
  if (framing_->Buffered() || closed() || read_.Expired()) {
    co_return;
  }
  Bounded waiting(read_);
  co_await StreamOps<Stream>::WaitForBytes(stream_, nothrow);
}

template <class Stream, class Clock>
Task<boost::system::error_code> BasicConnection<Stream, Clock>::readParsed(Part part) {
  for (;;) {
    error_code ec = part == Part::Header ? framing_->ParseHeader() : framing_->ParseBody();
    if (ec != bhttp::error::need_more) {
      co_return ec;
    }
    if (ec = co_await readMore(); ec) {
      co_return ec;
    }
  }
}

template <class Stream, class Clock>
Task<bool> BasicConnection<Stream, Clock>::write(std::string_view bytes) {
  if (write_.Expired()) {
    CloseSocket();
    co_return false;
  }
  Bounded writing(write_);
  // An answer that the socket takes whole at once needs no wait and no trip
  // through the event loop; what it does not take is written as it drains.
  const std::size_t sent = StreamOps<Stream>::TrySend(stream_, bytes);
  if (sent == bytes.size()) {
    co_return true;
  }
  bytes.remove_prefix(sent);
  auto [ec, n] =
      co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), nothrow);
  co_return !ec;
}

template <class Stream, class Clock>
Task<void> BasicConnection<Stream, Clock>::lingerAndClose(std::size_t drain) {
  co_await stopWatch();
  moveTo(Phase::Lingering);
  StreamOps<Stream>::ShutdownSend(stream_);
  const auto deadline = Clock::now() + options_.lingerTime;
  // Many connections may linger at once (a client can open them faster than
  // they close): hold on to nothing meanwhile.
  framing_->End();
  framing_->Discard();
  out_ = std::string();
  // What is read here is dropped: every lingering connection of the thread
  // reads into the same bytes.
  thread_local std::array<char, 4096> scratch;
  bool peerDone = false;
  {
    Bounded draining(*this, read_, deadline);
    for (std::size_t dropped = 0; dropped < drain && !closed();) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), nothrow);
      if (ec) {
        // The client has sent all it will (end of stream) or is gone (reset):
        // nothing it sends can reset the connection any more, so it closes now.
        peerDone = true;
        break;
      }
      dropped += n;
    }
  }
  if (!peerDone && !closed() && !read_.Expired() && Clock::now() < deadline) {
    // A client that keeps sending past the drain is not read any further:
    // what it sends waits in the kernel until the socket closes (or the
    // connection is closed meanwhile, which cancels the pause).
    lingerPause_.expires_at(deadline);
    co_await lingerPause_.async_wait(nothrow);
  }
  CloseSocket();
}

template <class Stream, class Clock>
Task<void> BasicConnection<Stream, Clock>::writeRawAndClose() {
  moveTo(Phase::Writing);
  arm(write_, Clock::now() + options_.writeTimeout);
  bool written = co_await write(out_);
  if (written) {
    co_await lingerAndClose(kRefusalDrainBytes);
  }
  CloseSocket();
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::startWatch() {
  if (!framing_->Buffered()) {
    // Nothing of the next request has arrived: the watch may stay pending
    // through a long idle wait, so it reads into a small buffer (the one a
    // small request arrived in is kept for it).
    framing_->Release(kWatchBytes);
  }
  auto space = framing_->Prepare(kWatchBytes);
  if (space.size() == 0) {
    // The buffer is full of pipelined requests: there is nothing to watch
    // with until they are read, and a read of nothing would look like EOF.
    watch_ = Watch::Off;
    return;
  }
  watch_ = Watch::Watching;
  stream_.async_read_some(space, ops_.Watch(WatchEnd(this->shared_from_this(), true)));
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::WatchEnd::operator()(error_code ec, std::size_t n) {
  const auto self = std::move(connection_);
  self->watchCompleted(ec, n, keep_);
}

template <class Stream, class Clock>
void BasicConnection<Stream, Clock>::watchCompleted(error_code ec, std::size_t n, bool keep) {
  if (!ec && n > 0) {
    // The first bytes of the next request: kept for its read.
    if (keep) {
      framing_->Commit(n);
    }
    watch_ = Watch::Off;
  } else if (watch_ == Watch::Stopping) {
    watch_ = Watch::Off;
  } else {
    // The client closed or reset the connection, or the socket was
    // closed: stop the request's work.
    watch_ = Watch::PeerGone;
    if (context_) {
      context_->Cancel();
    }
  }
  watchDone_.Notify();
}

template <class Stream, class Clock>
Task<void> BasicConnection<Stream, Clock>::watchAsStream() {
  // Nothing more is read once the answer streams, and thousands of streams
  // may stay open for hours: the connection lets go of its read buffer and
  // parser, and watches for the client leaving through a read of its own.
  co_await stopWatch();
  framing_.reset();
  if (watch_ == Watch::PeerGone || closed()) {
    co_return;
  }
  // What a client sends on a stream is never served (the stream ends the
  // connection): every stream of the thread reads it into the same bytes.
  thread_local std::array<char, 64> scratch;
  watch_ = Watch::Watching;
  stream_.async_read_some(asio::buffer(scratch),
                          ops_.Watch(WatchEnd(this->shared_from_this(), false)));
}

template <class Stream, class Clock>
Task<void> BasicConnection<Stream, Clock>::stopWatch() {
  if (watch_ != Watch::Watching) {
    co_return;
  }
  watch_ = Watch::Stopping;
  ops_.CancelWatch(stream_);
  while (watch_ == Watch::Stopping) {
    co_await watchDone_.Wait(asio::use_awaitable);
  }
}

template <class Stream, class Clock>
Task<Result<std::string_view>> BasicConnection<Stream, Clock>::ReadAll() {
  if (phase_ == Phase::Streaming) {
    co_return Fail("http: the request body is gone once the answer streams");
  }
  RequestParser& parser = framing_->Parser();
  if (parser.is_done()) {
    co_return std::string_view(parser.get().body());
  }
  if (bodyFailure_) {
    co_return Fail(bodyFailure_->error);
  }
  moveTo(Phase::ReadingBody);
  if (continue_ == Continue::Owed) {
    continue_ = Continue::Sent;
    bool written = co_await write("HTTP/1.1 100 Continue\r\n\r\n");
    if (!written) {
      bodyFailure_ = BodyFailure{
          kestrova::Error("http: connection closed before the request body was read"), {}};
      co_return Fail(bodyFailure_->error);
    }
  }
  // Read the request body
  if (error_code ec = co_await readParsed(Part::Body); ec) {
    bodyFailure_ =
        BodyFailure{ec == bhttp::error::body_limit
                        ? kestrova::Error("http: request body too large")
                        : kestrova::Error("http: failed to read request body: " + ec.message()),
                    RefuseBody(ec)};
    co_return Fail(bodyFailure_->error);
  }
  disarm(read_);
  moveTo(Phase::Handling);
  startWatch();
  co_return std::string_view(parser.get().body());
}

template <class Stream, class Clock>
int BasicConnection<Stream, Clock>::RefusalStatus() const {
  return bodyFailure_ && bodyFailure_->refusal ? RawAnswerStatus(*bodyFailure_->refusal) : 0;
}

template <class Stream, class Clock>
Task<bool> BasicConnection<Stream, Clock>::discardUnreadBody() {
  RequestParser& parser = framing_->Parser();
  if (parser.is_done()) {
    co_return true;
  }
  if (bodyFailure_ || continue_ == Continue::Owed) {
    // Whatever follows may be the rest of a body nobody asked for.
    co_return false;
  }
  co_await stopWatch();
  if (auto remaining = parser.content_length_remaining();
      remaining && *remaining > kMaxDiscardBytes) {
    co_return false;
  }
  moveTo(Phase::ReadingBody);
  while (!parser.is_done()) {
    error_code ec = framing_->ParseBody();
    if (ec == bhttp::error::need_more) {
      ec = co_await readMore();
    }
    if (ec) {
      bodyFailure_ = BodyFailure{kestrova::Error("http: unread request body: " + ec.message()),
                                 RefuseBody(ec)};
      co_return false;
    }
    if (parser.get().body().size() > kMaxDiscardBytes) {
      co_return false;
    }
  }
  co_return true;
}

template <class Stream, class Clock>
Task<bool> BasicConnection<Stream, Clock>::Send(std::string_view bytes) {
  if (phase_ == Phase::Handling) {
    // The status and headers go out with the first bytes
    moveTo(Phase::Streaming);
    out_.clear();
    SerializeResponse(response_, Framing{.http10 = http10_, .closeAfter = true, .streamed = true},
                      out_);
    // A stream may stay open for long: it holds neither the request's parsed
    // fields (the handler has its own copy) nor the answer's headers.
    response_.DropHeaders();
    co_await watchAsStream();
  } else if (phase_ == Phase::Streaming) {
    out_.clear();
  } else {
    co_return false;  // closed, or the body is being read
  }
  if (http10_) {
    out_.append(bytes);
  } else if (!bytes.empty()) {
    // An empty chunk would end the body.
    char size[20];
    auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
    out_.append(size, end).append("\r\n").append(bytes).append("\r\n");
  }
  // Each send gets the whole write time-out: a stream may stay open for
  // long, but a client that stops reading is dropped.
  arm(write_, Clock::now() + options_.writeTimeout);
  const bool written = co_await write(out_);
  if (!written) {
    context_->Cancel();
    CloseSocket();
  }
  // A stream may stay open for long and send seldom: it keeps nothing between sends.
  out_ = std::string();
  co_return written;
}

template <class Stream, class Clock>
Task<void> BasicConnection<Stream, Clock>::endStream() {
  if (!closed() && !http10_) {
    arm(write_, Clock::now() + options_.writeTimeout);
    co_await write("0\r\n\r\n");
  }
  disarm(write_);
  CloseSocket();
}

// Serves one request whose headers have been read; false when the
// connection is already closed.
template <class Stream, class Clock>
Task<bool> BasicConnection<Stream, Clock>::serveOne(bool& closeAfter) {
  KESTROVA_ASSERT(phase_ == Phase::Handling, "a request is served once its headers are read");
  auto& message = framing_->Parser().get();
  const bool bodyPending = !framing_->Parser().is_done();

  context_ = Context::Background();
  Request request = framing_->MakeRequest(context_, this);
  // The request's strings go back to the framing once it is served (after
  // the observer has seen it), for the next request's copies.
  // A stream has freed the framing by then, and its strings go with the request.
  struct Recycled {
    std::unique_ptr<RequestFraming>& framing;
    Request& request;
    ~Recycled() {
      if (framing) {
        framing->Recycle(request);
      }
    }
  } recycled{framing_, request};
  request.SetRemoteAddr(remoteAddr_);
  ObservedRequest observed(options_.observer, request, response_);

  std::string_view expect = request.Header().Get("Expect");
  continue_ = Continue::NotAsked;
  watch_ = Watch::Off;
  http10_ = message.version() == 10;
  bodyFailure_.reset();
  response_.Reset();

  if (HasToken(expect, "100-continue")) {
    if (message.version() >= 11 && bodyPending) {
      continue_ = Continue::Owed;
    }
  } else if (!expect.empty()) {
    response_.Header().Set("Connection", "close");
    response_.WriteHeader(417);
    closeAfter = true;
  }

  if (!closeAfter) {
    if (!bodyPending) {
      // The request is complete: only the client going away ends it now.
      disarm(read_);
      startWatch();
    }
    try {
      co_await options_.handler(response_, request);
    } catch (const std::exception& e) {
      log::Print("http: panic serving " + remoteAddr_ + ": " + e.what());
      ForceClose();
    } catch (...) {
      log::Print("http: panic serving " + remoteAddr_ + ": unknown exception");
      ForceClose();
    }
    // The watch stays pending: it goes on watching while the answer is
    // written and then waits for the next request.
    context_->Cancel();
    if (closed()) {
      co_return false;
    }
    if (phase_ == Phase::Streaming) {
      co_await endStream();
      co_return false;
    }
    if (phase_ == Phase::ReadingBody) {
      moveTo(Phase::Handling);  // the handler left when its body read failed
    }
  }

  const bool head = message.method() == bhttp::verb::head;
  closeAfter = closeAfter || !message.keep_alive() || host_->ShuttingDown() ||
               watch_ == Watch::PeerGone ||
               HasToken(response_.SentHeaders().Get("Connection"), "close");
  bool bodyRemains = !framing_->Parser().is_done();
  if (bodyRemains && !closeAfter) {
    bool discarded = co_await discardUnreadBody();
    bodyRemains = !discarded;
  }
  // Shutdown may have begun while the rest of the body arrived.
  closeAfter = closeAfter || bodyRemains || host_->ShuttingDown();
  disarm(read_);

  if (bodyFailure_ && bodyFailure_->refusal) {
    // The body broke a limit or its framing: that is the answer, whatever
    // the handler made of the failed read. A handler saw the request, so it
    // is reported as served, with the status that goes out.
    out_ = std::move(*bodyFailure_->refusal);
    response_.Reset();
    response_.WriteHeader(RawAnswerStatus(out_));
    co_await writeRawAndClose();
    co_return false;
  }

  // Write the answer
  moveTo(Phase::Writing);
  out_.clear();
  Framing framing{.head = head,
                  .http10 = message.version() == 10,
                  .closeAfter = closeAfter,
                  .keepAlive10 = message.version() == 10 && message.keep_alive()};
  SerializeResponse(response_, framing, out_);
  bool written = co_await write(out_);
  disarm(write_);
  if (!written) {
    context_->Cancel();
    CloseSocket();
    co_return false;
  }
  if (closeAfter && bodyRemains) {
    co_await lingerAndClose(kMaxUnreadDrainBytes);
    co_return false;
  }
  co_return true;
}

template <class Stream, class Clock>
bool BasicConnection<Stream, Clock>::moveOn() {
  if constexpr (!std::is_same_v<TimePoint, ConnectionHost::Handover::TimePoint>) {
    return false;  // only a connection on the host's clock moves
  } else {
    // Active, so the server claims it meanwhile for nothing, and with no
    // operation on the socket in progress.
    auto released = StreamOps<Stream>::Release(stream_);
    if (!released) {
      return false;
    }
    moveTo(Phase::HandedOver);
    markClosed();
    cancelTimers();
    // A request read whole leaves its read buffer empty: it is freed here,
    // where it was allocated and where the next connection's read takes the
    // same memory, rather than on the serving thread, which may come to it
    // only after thousands of others have moved on, each holding one.
    framing_->Release();
    hostTold_ = true;  // Adopt in place of Forget
    host_->Adopt(this, ConnectionHost::Handover{.socket = std::move(*released),
                                                .framing = std::move(framing_),
                                                .readDeadline = read_.at});
    return true;
  }
}

template <class Stream, class Clock>
typename BasicConnection<Stream, Clock>::NextRequest BasicConnection<Stream, Clock>::nextRequest()
    const {
  KESTROVA_ASSERT(phase_ == Phase::Waiting, "only a waiting connection looks for its next request");
  if (watch_ == Watch::PeerGone) {
    return NextRequest::Gone;
  }
  if (framing_->Buffered()) {
    return NextRequest::Buffered;
  }
  return watch_ == Watch::Watching ? NextRequest::AfterWatch : NextRequest::WhenReadable;
}

template <class Stream, class Clock>
Task<void> BasicConnection<Stream, Clock>::Run() {
  auto self = this->shared_from_this();
  remoteAddr_ = StreamOps<Stream>::RemoteAddress(stream_);
  if (phase_ == Phase::Handling) {
    // Taken over with the headers read where the connection began: the rest
    // of the request is read under the deadline it began with.
    arm(read_, read_.at);
  }
  // The waits and reads are here, in the loop's own frame: an idle
  // connection holds nothing more than it must.
  while (!closed()) {
    if (phase_ == Phase::Waiting) {
      // Wait for the next request to begin
      const NextRequest next = nextRequest();
      if (next == NextRequest::Gone) {
        break;
      }
      if (next == NextRequest::Buffered) {
        // Pipelined bytes came before the watch began: they are read first.
        co_await stopWatch();
      } else {
        error_code ec;
        {
          Bounded idle(*this, read_, Clock::now() + options_.idleTimeout);
          if (next == NextRequest::AfterWatch) {
            // The watch's read is the wait: it ends with the first bytes,
            // the client going away, or the socket closing.
            while (watch_ == Watch::Watching) {
              co_await watchDone_.Wait(asio::use_awaitable);
            }
          } else {
            framing_->Release();
            std::tie(ec) = co_await StreamOps<Stream>::WaitReadable(stream_, nothrow);
          }
        }
        disarm(read_);
        if (ec) {
          break;
        }
      }
      if (closed() || watch_ == Watch::PeerGone) {
        break;
      }
      moveTo(Phase::ReadingHeaders);
    }

    if (phase_ == Phase::ReadingHeaders) {
      // Read the request headers (the first under the deadline its bytes
      // came by, when the server waited for them)
      const bool first = State() == ConnState::New;
      arm(read_, first && bytesCame_ ? read_.at : Clock::now() + options_.readTimeout);
      framing_->Begin();
      if (first && !bytesCame_) {
        co_await awaitFirstBytes();
      }
      error_code ec = co_await readParsed(Part::Header);
      if (closed()) {
        break;
      }
      if (auto refusal = RefuseRequest(ec, framing_->Parser(), framing_->Unparsed())) {
        if (!refusal->empty()) {
          NoteRefused(options_.observer, *refusal);
          out_ = std::move(*refusal);
          co_await writeRawAndClose();
        }
        break;
      }
      if (!enterActive()) {
        break;  // claimed by the server while the headers arrived
      }
      if (movesOn_ && moveOn()) {
        co_return;
      }
      moveTo(Phase::Handling);
    }

    arm(write_, Clock::now() + options_.writeTimeout);
    bool closeAfter = false;
    bool reusable = co_await serveOne(closeAfter);
    if (!reusable || closeAfter || closed()) {
      break;  // closed also when the server closed it as its answer went out
    }
    moveTo(Phase::Waiting);
    setState(ConnState::Idle);
    context_.reset();
    framing_->End();
  }
  CloseSocket();
  context_.reset();
  forget();
}

}  // namespace kestrova::http
