#include "internal/platform/http/connection.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <iterator>
#include <tuple>

#include "internal/platform/http/observer.hpp"
#include "internal/platform/log/logger.hpp"

namespace kestrova::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Room for the request line and header framing beyond the header limit.
constexpr std::size_t kHeaderSlack = 4096;
// An unread body up to this size is read and dropped so the connection can
// serve the next request; a larger one closes the connection instead.
constexpr std::size_t kMaxDiscardBytes = 256 << 10;
// What is read and dropped while a connection lingers (ServerOptions::
// lingerTime) before it closes: the rest of an ordinary body after an
// early answer, and less after a refusal, which is often an attack.
constexpr std::size_t kMaxUnreadDrainBytes = (1 << 20) + (64 << 10);
constexpr std::size_t kRefusalDrainBytes = 64 << 10;
// What the watch reads at most: the whole of a typical API request's
// headers, little for an idle connection to hold.
constexpr std::size_t kWatchBytes = 512;

RequestLimits requestLimits(const ServerOptions& options) {
  return RequestLimits{.headerBytes = options.maxHeaderBytes + kHeaderSlack,
                       .bodyBytes = options.maxBodyBytes};
}

}  // namespace

std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  auto addr = endpoint.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(endpoint.port());
}

Connection::Connection(std::shared_ptr<ConnectionHost> host, tcp::socket socket,
                       std::unique_ptr<RequestFraming> framing, Clock::time_point readDeadline)
    : host_(std::move(host)),
      options_(host_->Options()),
      socket_(std::move(socket)),
      readTimer_(socket_.get_executor()),
      writeTimer_(socket_.get_executor()),
      watchDone_(socket_.get_executor()),
      carried_(framing != nullptr),
      movesOn_(!carried_ && host_->MovesOn(socket_.get_executor())),
      framing_(carried_ ? std::move(framing)
                        : std::make_unique<RequestFraming>(requestLimits(options_))),
      state_(carried_ ? ConnState::Active : ConnState::New),
      stateSince_(Clock::now().time_since_epoch().count()) {
  read_.at = readDeadline;
}

void Connection::setState(ConnState s) {
  state_.store(s);
  stateSince_.store(Clock::now().time_since_epoch().count());
}

bool Connection::enterActive() {
  ConnState from = state_.load();
  if ((from != ConnState::New && from != ConnState::Idle) ||
      !state_.compare_exchange_strong(from, ConnState::Active)) {
    return false;
  }
  stateSince_.store(Clock::now().time_since_epoch().count());
  return true;
}

void Connection::CloseSocket() {
  if (closed()) {
    return;
  }
  state_.store(ConnState::Closed);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  readTimer_.cancel();
  writeTimer_.cancel();
  read_.waiting = false;
  write_.waiting = false;
}

void Connection::ForceClose() {
  if (context_) {
    context_->Cancel();
  }
  CloseSocket();
}

void Connection::arm(Deadline& deadline, asio::steady_timer& timer, Clock::time_point at) {
  deadline.state = Deadline::State::Armed;
  deadline.at = at;
  if (!deadline.waiting || deadline.timerAt > at) {
    wait(deadline, timer);
  }
}

void Connection::wait(Deadline& deadline, asio::steady_timer& timer) {
  deadline.waiting = true;
  deadline.timerAt = deadline.at;
  timer.expires_at(deadline.at);
  timer.async_wait([self = shared_from_this(), &deadline, &timer](error_code ec) {
    if (ec) {
      return;  // replaced by a wait for an earlier deadline, or the socket closed
    }
    deadline.waiting = false;
    if (deadline.state != Deadline::State::Armed) {
      return;
    }
    if (Clock::now() < deadline.at) {
      self->wait(deadline, timer);  // the deadline has moved later meanwhile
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

Task<Connection::error_code> Connection::readMore() {
  if (read_.Expired()) {
    co_return asio::error::timed_out;
  }
  auto space = framing_->Prepare();
  if (space.size() == 0) {
    co_return bhttp::error::buffer_overflow;
  }
  read_.busy = true;
  auto [ec, n] = co_await socket_.async_read_some(space, nothrow);
  read_.busy = false;
  framing_->Commit(n);
  if (ec == asio::error::eof) {
    co_return framing_->EndOfStream();
  }
  co_return ec;
}

Task<Connection::error_code> Connection::readParsed(Part part) {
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

Task<bool> Connection::write(std::string_view bytes) {
  if (write_.Expired()) {
    CloseSocket();
    co_return false;
  }
  write_.busy = true;
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), nothrow);
  write_.busy = false;
  co_return !ec;
}

Task<void> Connection::lingerAndClose(std::size_t drain) {
  co_await stopWatch();
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  const auto deadline = Clock::now() + options_.lingerTime;
  arm(read_, readTimer_, deadline);
  // Many connections may linger at once (a client can open them faster than
  // they close): hold on to nothing meanwhile.
  framing_->End();
  framing_->Discard();
  out_ = std::string();
  // What is read here is dropped: every lingering connection of the thread
  // reads into the same bytes.
  thread_local std::array<char, 4096> scratch;
  read_.busy = true;
  bool peerDone = false;
  for (std::size_t dropped = 0; dropped < drain && !closed();) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), nothrow);
    if (ec) {
      // The client has sent all it will (end of stream) or is gone (reset):
      // nothing it sends can reset the connection any more, so it closes now.
      peerDone = true;
      break;
    }
    dropped += n;
  }
  read_.busy = false;
  if (!peerDone && !closed() && !read_.Expired() && Clock::now() < deadline) {
    // A client that keeps sending past the drain is not read any further:
    // what it sends waits in the kernel until the socket closes.
    asio::steady_timer wait(socket_.get_executor(), deadline);
    co_await wait.async_wait(nothrow);
  }
  CloseSocket();
}

Task<void> Connection::writeRawAndClose() {
  arm(write_, writeTimer_, Clock::now() + options_.writeTimeout);
  bool written = co_await write(out_);
  if (written) {
    co_await lingerAndClose(kRefusalDrainBytes);
  }
  CloseSocket();
}

void Connection::startWatch() {
  if (!framing_->Buffered()) {
    // Nothing of the next request has arrived: the watch may stay pending
    // through a long idle wait, so it reads into a small buffer.
    framing_->Release();
  }
  auto space = framing_->Prepare(kWatchBytes);
  if (space.size() == 0) {
    // The buffer is full of pipelined requests: there is nothing to watch
    // with until they are read, and a read of nothing would look like EOF.
    watch_ = Watch::Off;
    return;
  }
  watch_ = Watch::Watching;
  watchDone_.expires_at(Clock::time_point::max());
  socket_.async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t n) {
    if (!ec && n > 0) {
      // The first bytes of the next request: kept for its read.
      self->framing_->Commit(n);
      self->watch_ = Watch::Off;
    } else if (self->watch_ == Watch::Stopping) {
      self->watch_ = Watch::Off;
    } else {
      // The client closed or reset the connection, or the socket was
      // closed: stop the request's work.
      self->watch_ = Watch::PeerGone;
      if (self->context_) {
        self->context_->Cancel();
      }
    }
    self->watchDone_.cancel();
  });
}

Task<void> Connection::stopWatch() {
  if (watch_ != Watch::Watching) {
    co_return;
  }
  watch_ = Watch::Stopping;
  error_code ignored;
  socket_.cancel(ignored);
  while (watch_ == Watch::Stopping) {
    co_await watchDone_.async_wait(nothrow);
  }
}

Task<Result<std::string_view>> Connection::ReadAll() {
  RequestParser& parser = framing_->Parser();
  if (parser.is_done()) {
    co_return std::string_view(parser.get().body());
  }
  if (bodyFailure_) {
    co_return Fail(bodyFailure_->error);
  }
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
  startWatch();
  co_return std::string_view(parser.get().body());
}

Task<bool> Connection::discardUnreadBody() {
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

// Serves one request whose headers have been read; false when the
// connection is already closed.
Task<bool> Connection::serveOne(bool& closeAfter) {
  auto& message = framing_->Parser().get();
  const bool bodyPending = !framing_->Parser().is_done();

  context_ = Context::Background();
  Headers headers;
  headers.Reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    headers.Add(field.name_string(), field.value());
  }
  Request request(std::string(message.method_string()), std::string(message.target()),
                  std::move(headers), context_, this);
  request.SetRemoteAddr(remoteAddr_);
  ObservedRequest observed(options_.observer, request, response_);

  std::string_view expect = request.Header().Get("Expect");
  continue_ = Continue::NotAsked;
  watch_ = Watch::Off;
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

bool Connection::moveOn() {
  // Active, so the server claims it meanwhile for nothing, and with no
  // operation on the socket in progress.
  error_code ec;
  const auto handle = socket_.release(ec);
  if (ec) {
    return false;
  }
  state_.store(ConnState::Closed);
  readTimer_.cancel();
  writeTimer_.cancel();
  host_->Adopt(this,
               ConnectionHost::Handover{
                   .socket = handle, .framing = std::move(framing_), .readDeadline = read_.at});
  return true;
}

Task<void> Connection::Run() {
  auto self = shared_from_this();
  {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : FormatEndpoint(ep);
  }
  bool first = true;
  bool carried = carried_;
  while (!closed()) {
    if (carried) {
      // The headers were read where the connection began; the rest of the
      // request is read under the deadline it began with.
      arm(read_, readTimer_, read_.at);
    } else {
      // Wait for the next request to begin (here, in the connection's own
      // frame: an idle connection holds nothing more than it must)
      if (!first) {
        if (watch_ == Watch::Watching && framing_->Buffered()) {
          // Pipelined bytes came before the watch began: they are read first.
          co_await stopWatch();
        }
        if (watch_ == Watch::PeerGone) {
          break;
        }
        if (!framing_->Buffered()) {
          arm(read_, readTimer_, Clock::now() + options_.idleTimeout);
          read_.busy = true;
          error_code ec;
          if (watch_ == Watch::Watching) {
            // The watch's read is the wait: it ends with the first bytes,
            // the client going away, or the socket closing.
            while (watch_ == Watch::Watching) {
              co_await watchDone_.async_wait(nothrow);
            }
          } else {
            framing_->Release();
            std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, nothrow);
          }
          read_.busy = false;
          disarm(read_);
          if (ec || closed() || watch_ == Watch::PeerGone) {
            break;
          }
        }
      }

      // Read the request headers
      arm(read_, readTimer_, Clock::now() + options_.readTimeout);
      framing_->Begin();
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
    }
    first = false;
    carried = false;
    arm(write_, writeTimer_, Clock::now() + options_.writeTimeout);

    bool closeAfter = false;
    bool reusable = co_await serveOne(closeAfter);
    if (!reusable || closeAfter) {
      break;
    }
    setState(ConnState::Idle);
    context_.reset();
    framing_->End();
  }
  CloseSocket();
  context_.reset();
  host_->Forget(this);
}

}  // namespace kestrova::http
