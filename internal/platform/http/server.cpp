#include "internal/platform/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/platform/http/response.hpp"
#include "internal/platform/log/logger.hpp"

namespace kestrova::http {

const ErrorKind ErrServerClosed{"http: Server closed"};

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Room for the request line and header framing beyond the header limit.
constexpr std::size_t kHeaderSlack = 4096;
// An unread body up to this size is read and dropped so the connection can
// serve the next request; a larger one closes the connection instead.
constexpr std::size_t kMaxDiscardBytes = 256 << 10;
// After an answer that ends the connection while the client may still be
// sending, give it this long to read the answer before the socket closes
// (closing on unread data makes the kernel reset the connection).
constexpr auto kLingerTime = 500ms;
constexpr auto kMaxShutdownPoll = 500ms;

enum class ConnState { New, Active, Idle, Closing, Closed };

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(ep.port());
}

// A raw answer the server writes itself when a request cannot be parsed or
// served at all; the connection closes after it.
std::string rawError(std::string_view statusLine, std::string_view body) {
  std::string out;
  out.append("HTTP/1.1 ").append(statusLine);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Whether the request line ends in a well-formed version other than 1.x
// ("HTTP/2.0", "HTTP/0.9"), which the parser refuses as malformed.
bool otherMajorVersion(std::string_view received) {
  std::string_view line = received.substr(0, received.find("\r\n"));
  std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
         version[6] == '.' && digit(version[7]) && version[5] != '1';
}

// The answer to a request that is refused before any handler sees it: ""
// to close without one, nullopt when the request is acceptable.
std::optional<std::string> refuse(const error_code& ec, const RequestParser& parser,
                                  std::string_view received) {
  const auto& message = parser.get();
  constexpr std::string_view kUnsupportedVersion =
      "505 HTTP Version Not Supported: unsupported protocol version";
  if (ec == bhttp::error::header_limit) {
    return rawError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) {
    // The declared body is larger than any request this service accepts.
    ResponseBuffer tooLarge;
    Error(tooLarge, "Request Entity Too Large", 413);
    std::string out;
    SerializeResponse(tooLarge, Framing{.closeAfter = true}, out);
    return out;
  }
  if (ec == bhttp::error::bad_transfer_encoding &&
      message.count(bhttp::field::transfer_encoding) > 0 && !message.has_content_length()) {
    return rawError("501 Not Implemented", "Unsupported transfer encoding");
  }
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    return std::string();
  }
  if (ec == bhttp::error::bad_version && otherMajorVersion(received)) {
    return rawError(kUnsupportedVersion, kUnsupportedVersion);
  }
  if (ec) {
    return rawError("400 Bad Request", "400 Bad Request");
  }
  std::size_t codings = message.count(bhttp::field::transfer_encoding);
  std::string_view coding = message[bhttp::field::transfer_encoding];
  if (codings > 1 || (codings == 1 && (!HasToken(coding, "chunked") ||
                                       coding.find(',') != std::string_view::npos))) {
    return rawError("501 Not Implemented", "Unsupported transfer encoding");
  }
  if (message.version() / 10 != 1) {
    constexpr std::string_view kText =
        "505 HTTP Version Not Supported: unsupported protocol version";
    return rawError(kText, kText);
  }
  std::size_t hosts = message.count(bhttp::field::host);
  if (message.version() >= 11 && hosts == 0 && message.method() != bhttp::verb::connect) {
    constexpr std::string_view kText = "400 Bad Request: missing required Host header";
    return rawError(kText, kText);
  }
  if (hosts > 1) {
    constexpr std::string_view kText = "400 Bad Request: too many Host headers";
    return rawError(kText, kText);
  }
  return std::nullopt;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port"; a bare IPv6 address is refused.
Result<HostPort> splitHostPort(const std::string& address) {
  auto fail = [&](std::string_view why) {
    return Fail("listen tcp: address " + address + ": " + std::string(why));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return fail("missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return fail("missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string::npos) {
    return fail("unexpected '[' or ']' in address");
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  return HostPort{host, port};
}

}  // namespace

class Connection;

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, ServerOptions options)
      : io(io), options(std::move(options)), acceptStrand(asio::make_strand(io)) {}

  asio::io_context& io;
  ServerOptions options;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> shuttingDown{false};

  std::mutex mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::size_t nextContext = 0;  // on the accept strand

  // Where the next accepted connection runs.
  asio::any_io_executor connectionExecutor() {
    const auto& contexts = options.connectionContexts;
    if (contexts.empty()) {
      return asio::make_strand(io);
    }
    auto* next = contexts[nextContext++ % contexts.size()];
    return next->get_executor();
  }

  Task<kestrova::Error> acceptLoop();
  void closeListener();
  // Closes the idle connections; true when no connection is left active.
  bool closeIdleConnections();
  void closeAll();
};

namespace {

// A 1-byte read kept pending while a handler runs, to notice a client that
// goes away.
struct BackgroundRead {
  bool pending = false;
  bool stopping = false;
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection>, public BodySource {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        readTimer_(socket_.get_executor()),
        writeTimer_(socket_.get_executor()),
        backgroundDone_(socket_.get_executor()),
        stateSince_(Clock::now().time_since_epoch().count()) {}

  Task<void> Run();
  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  ConnState State() const { return state_.load(); }
  Clock::time_point StateSince() const {
    return Clock::time_point(Clock::duration(stateSince_.load()));
  }
  // Moves an idle (or long-silent new) connection to Closing; true when it
  // did, and the caller then closes it on its strand.
  bool TryMarkClosing(ConnState from) {
    return state_.compare_exchange_strong(from, ConnState::Closing);
  }

  // On the connection's strand.
  void CloseSocket();
  void ForceClose();

  Task<Result<std::string_view>> ReadAll() override;

 private:
  using Parser = RequestParser;

  void setState(ConnState s) {
    state_.store(s);
    stateSince_.store(Clock::now().time_since_epoch().count());
  }
  // Moves to Active unless Shutdown has claimed the connection meanwhile.
  bool enterActive() {
    ConnState from = state_.load();
    if ((from != ConnState::New && from != ConnState::Idle) ||
        !state_.compare_exchange_strong(from, ConnState::Active)) {
      return false;
    }
    stateSince_.store(Clock::now().time_since_epoch().count());
    return true;
  }

  void armRead(Clock::time_point deadline);
  void disarmRead() { readArmed_ = false; }
  void armWrite(Clock::time_point deadline);
  void disarmWrite() { writeArmed_ = false; }

  void startBackgroundRead();
  Task<void> stopBackgroundRead();

  Task<bool> write(std::string_view bytes);
  // Writes out_, then closes.
  Task<void> writeRawAndClose();
  Task<void> lingerAndClose();
  Task<bool> discardUnreadBody();
  Task<bool> serveOne(bool& closeAfter);

  std::shared_ptr<Server::Impl> server_;
  tcp::socket socket_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer backgroundDone_;
  boost::beast::flat_buffer buffer_;
  std::string remoteAddr_;

  std::atomic<ConnState> state_{ConnState::New};
  std::atomic<Clock::rep> stateSince_;

  bool readArmed_ = false;
  Clock::time_point readDeadline_{};
  bool writeArmed_ = false;
  bool writeExpired_ = false;
  bool writing_ = false;
  bool socketClosed_ = false;

  // The request being served.
  std::optional<Parser> parser_;
  ContextPtr context_;
  BackgroundRead background_;
  bool canWriteContinue_ = false;
  bool wroteContinue_ = false;
  bool bodyFailed_ = false;
  std::optional<kestrova::Error> bodyError_;
  bool peerGone_ = false;
  ResponseBuffer response_;
  std::string out_;
};

void Connection::CloseSocket() {
  if (socketClosed_) {
    return;
  }
  socketClosed_ = true;
  state_.store(ConnState::Closed);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  readTimer_.cancel();
  writeTimer_.cancel();
}

void Connection::ForceClose() {
  if (context_) {
    context_->Cancel();
  }
  CloseSocket();
}

void Connection::armRead(Clock::time_point deadline) {
  readArmed_ = true;
  readDeadline_ = deadline;
  readTimer_.expires_at(deadline);
  readTimer_.async_wait([self = shared_from_this()](error_code ec) {
    // A read that runs past its deadline ends the connection without an answer.
    if (!ec && self->readArmed_ && Clock::now() >= self->readDeadline_) {
      self->CloseSocket();
    }
  });
}

void Connection::armWrite(Clock::time_point deadline) {
  writeArmed_ = true;
  writeExpired_ = false;
  writeTimer_.expires_at(deadline);
  writeTimer_.async_wait([self = shared_from_this(), deadline](error_code ec) {
    if (ec || !self->writeArmed_ || Clock::now() < deadline) {
      return;
    }
    // The handler keeps running; only a write after the deadline fails.
    self->writeExpired_ = true;
    if (self->writing_) {
      self->CloseSocket();
    }
  });
}

Task<bool> Connection::write(std::string_view bytes) {
  if (writeArmed_ && writeExpired_) {
    CloseSocket();
    co_return false;
  }
  writing_ = true;
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), nothrow);
  writing_ = false;
  co_return !ec;
}

Task<void> Connection::lingerAndClose() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  armRead(Clock::now() + kLingerTime);
  std::string scratch(4096, '\0');
  // Bounded: a client that keeps sending is cut off at the deadline anyway.
  for (int reads = 0; reads < 1024 && !socketClosed_; ++reads) {
    auto result = co_await socket_.async_read_some(asio::buffer(scratch), nothrow);
    if (std::get<0>(result)) {
      break;
    }
  }
  CloseSocket();
}

Task<void> Connection::writeRawAndClose() {
  armWrite(Clock::now() + server_->options.writeTimeout);
  bool written = co_await write(out_);
  if (written) {
    co_await lingerAndClose();
  }
  CloseSocket();
}

void Connection::startBackgroundRead() {
  background_ = BackgroundRead{.pending = true, .stopping = false};
  backgroundDone_.expires_at(Clock::time_point::max());
  socket_.async_read_some(buffer_.prepare(1),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            self->background_.pending = false;
                            if (!ec && n > 0) {
                              // The first byte of a pipelined request: keep it for the next read.
                              self->buffer_.commit(n);
                            } else if (!self->background_.stopping) {
                              // The client closed or reset the connection: stop the request's work.
                              self->peerGone_ = true;
                              if (self->context_) {
                                self->context_->Cancel();
                              }
                            }
                            self->backgroundDone_.cancel();
                          });
}

Task<void> Connection::stopBackgroundRead() {
  if (!background_.pending) {
    co_return;
  }
  background_.stopping = true;
  error_code ignored;
  socket_.cancel(ignored);
  while (background_.pending) {
    co_await backgroundDone_.async_wait(nothrow);
  }
}

Task<Result<std::string_view>> Connection::ReadAll() {
  Parser& parser = *parser_;
  if (parser.is_done()) {
    co_return std::string_view(parser.get().body());
  }
  if (bodyFailed_) {
    co_return Fail(*bodyError_);
  }
  if (canWriteContinue_ && !wroteContinue_) {
    wroteContinue_ = true;
    bool written = co_await write("HTTP/1.1 100 Continue\r\n\r\n");
    if (!written) {
      bodyFailed_ = true;
      bodyError_ = kestrova::Error("http: connection closed before the request body was read");
      co_return Fail(*bodyError_);
    }
  }
  // Read the request body
  auto completion = co_await bhttp::async_read(socket_, buffer_, parser, nothrow);
  auto [ec, n] = std::move(completion);
  if (ec) {
    bodyFailed_ = true;
    bodyError_ = ec == bhttp::error::body_limit
                     ? kestrova::Error("http: request body too large")
                     : kestrova::Error("http: failed to read request body: " + ec.message());
    co_return Fail(*bodyError_);
  }
  disarmRead();
  startBackgroundRead();
  co_return std::string_view(parser.get().body());
}

Task<bool> Connection::discardUnreadBody() {
  Parser& parser = *parser_;
  if (parser.is_done()) {
    co_return true;
  }
  if (bodyFailed_ || (canWriteContinue_ && !wroteContinue_)) {
    // Whatever follows may be the rest of a body nobody asked for.
    co_return false;
  }
  if (auto remaining = parser.content_length_remaining();
      remaining && *remaining > kMaxDiscardBytes) {
    co_return false;
  }
  while (!parser.is_done()) {
    auto completion = co_await bhttp::async_read_some(socket_, buffer_, parser, nothrow);
    auto [ec, n] = std::move(completion);
    if (ec || parser.get().body().size() > kMaxDiscardBytes) {
      co_return false;
    }
  }
  co_return true;
}

// Serves one request whose headers have been read; false when the
// connection is already closed.
Task<bool> Connection::serveOne(bool& closeAfter) {
  auto& message = parser_->get();
  const bool bodyPending = !parser_->is_done();

  context_ = Context::Background();
  Headers headers;
  for (const auto& field : message) {
    headers.Add(field.name_string(), field.value());
  }
  Request request(std::string(message.method_string()), std::string(message.target()),
                  std::move(headers), context_, this);
  request.SetRemoteAddr(remoteAddr_);
  ObservedRequest observed(server_->options.observer, request, response_);

  std::string_view expect = request.Header().Get("Expect");
  canWriteContinue_ = false;
  wroteContinue_ = false;
  bodyFailed_ = false;
  bodyError_.reset();
  peerGone_ = false;
  response_.Reset();

  if (HasToken(expect, "100-continue")) {
    canWriteContinue_ = message.version() >= 11 && bodyPending;
  } else if (!expect.empty()) {
    response_.Header().Set("Connection", "close");
    response_.WriteHeader(417);
    closeAfter = true;
  }

  if (!closeAfter) {
    if (!bodyPending) {
      startBackgroundRead();
    }
    try {
      co_await server_->options.handler(response_, request);
    } catch (const std::exception& e) {
      log::Print("http: panic serving " + remoteAddr_ + ": " + e.what());
      ForceClose();
    } catch (...) {
      log::Print("http: panic serving " + remoteAddr_ + ": unknown exception");
      ForceClose();
    }
    co_await stopBackgroundRead();
    context_->Cancel();
    if (socketClosed_) {
      co_return false;
    }
  }

  const bool head = message.method() == bhttp::verb::head;
  closeAfter = closeAfter || !message.keep_alive() || server_->shuttingDown.load() || peerGone_ ||
               HasToken(response_.SentHeaders().Get("Connection"), "close");
  bool bodyRemains = !parser_->is_done();
  if (bodyRemains && !closeAfter) {
    bool discarded = co_await discardUnreadBody();
    bodyRemains = !discarded;
  }
  // Shutdown may have begun while the rest of the body arrived.
  closeAfter = closeAfter || bodyRemains || server_->shuttingDown.load();
  disarmRead();

  // Write the answer
  out_.clear();
  Framing framing{.head = head,
                  .http10 = message.version() == 10,
                  .closeAfter = closeAfter,
                  .keepAlive10 = message.version() == 10 && message.keep_alive()};
  SerializeResponse(response_, framing, out_);
  bool written = co_await write(out_);
  disarmWrite();
  if (!written) {
    context_->Cancel();
    CloseSocket();
    co_return false;
  }
  if (closeAfter && bodyRemains) {
    co_await lingerAndClose();
    co_return false;
  }
  co_return true;
}

Task<void> Connection::Run() {
  auto self = shared_from_this();
  {
    error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : formatEndpoint(ep);
  }
  const ServerOptions& options = server_->options;
  bool first = true;
  while (!socketClosed_) {
    // Wait for the next request to begin
    if (!first && buffer_.size() == 0) {
      armRead(Clock::now() + options.idleTimeout);
      auto completion = co_await socket_.async_wait(tcp::socket::wait_read, nothrow);
      auto [ec] = std::move(completion);
      disarmRead();
      if (ec || socketClosed_) {
        break;
      }
    }
    first = false;

    // Read the request headers
    armRead(Clock::now() + options.readTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options.maxHeaderBytes + kHeaderSlack));
    parser_->body_limit(options.maxBodyBytes);
    auto completion = co_await bhttp::async_read_header(socket_, buffer_, *parser_, nothrow);
    auto [ec, n] = std::move(completion);
    if (socketClosed_) {
      break;
    }
    auto received = buffer_.cdata();
    if (auto refusal =
            refuse(ec, *parser_,
                   std::string_view(static_cast<const char*>(received.data()), received.size()))) {
      if (!refusal->empty()) {
        NoteRefused(options.observer, *refusal);
        out_ = std::move(*refusal);
        co_await writeRawAndClose();
      }
      break;
    }

    if (!enterActive()) {
      break;  // claimed by Shutdown while the headers arrived
    }
    armWrite(Clock::now() + options.writeTimeout);

    bool closeAfter = false;
    bool reusable = co_await serveOne(closeAfter);
    if (!reusable || closeAfter) {
      break;
    }
    setState(ConnState::Idle);
    context_.reset();
  }
  CloseSocket();
  context_.reset();
  std::lock_guard lock(server_->mutex);
  server_->connections.erase(this);
}

Server::Server(asio::io_context& io, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

Server::~Server() {
  impl_->closeAll();
}

Result<std::uint16_t> Server::Listen() {
  auto hostPort = splitHostPort(impl_->options.address);
  if (!hostPort) {
    return Fail(hostPort.error());
  }
  error_code ec;
  tcp::endpoint endpoint;
  if (hostPort->host.empty()) {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve("0.0.0.0", hostPort->port, tcp::resolver::passive, ec);
    if (!ec) {
      endpoint = results.begin()->endpoint();
    }
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(hostPort->host, hostPort->port, tcp::resolver::passive, ec);
    if (!ec) {
      endpoint = results.begin()->endpoint();
    }
  }
  if (ec) {
    return Fail("listen tcp: lookup " + hostPort->host + ": " + lowerFirst(ec.message()));
  }
  const std::string where = "listen tcp " + formatEndpoint(endpoint) + ": ";
  tcp::acceptor acceptor(impl_->acceptStrand);
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return Fail(where + "socket: " + lowerFirst(ec.message()));
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    return Fail(where + "bind: " + lowerFirst(ec.message()));
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return Fail(where + "listen: " + lowerFirst(ec.message()));
  }
  std::uint16_t port = acceptor.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acceptor));
  return port;
}

Task<kestrova::Error> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  auto backoff = 5ms;
  asio::steady_timer pause(acceptStrand);
  for (;;) {
    if (shuttingDown.load() || !acceptor || !acceptor->is_open()) {
      co_return kestrova::Error(std::string(ErrServerClosed.name), &ErrServerClosed);
    }
    // Accept the next connection
    auto completion = co_await acceptor->async_accept(connectionExecutor(), nothrow);
    auto [ec, socket] = std::move(completion);
    if (shuttingDown.load()) {
      co_return kestrova::Error(std::string(ErrServerClosed.name), &ErrServerClosed);
    }
    if (ec) {
      // Running out of descriptors or memory passes; wait and try again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        pause.expires_after(backoff);
        co_await pause.async_wait(nothrow);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      co_return kestrova::Error("accept tcp: " + lowerFirst(ec.message()));
    }
    backoff = 5ms;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    auto connection = std::make_shared<Connection>(self, std::move(socket));
    {
      std::lock_guard lock(mutex);
      connections.emplace(connection.get(), connection);
    }
    // The connection runs on another thread, where Run may start after this
    // loop has moved on: the spawned task keeps its own reference.
    auto executor = connection->Executor();
    asio::co_spawn(
        executor, [connection = std::move(connection)] { return connection->Run(); },
        asio::detached);
  }
}

Task<kestrova::Error> Server::Serve() {
  if (!impl_->acceptor) {
    co_return kestrova::Error("http: Serve called before Listen");
  }
  co_return co_await asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), asio::use_awaitable);
}

Task<kestrova::Error> Server::ListenAndServe() {
  if (auto port = Listen(); !port) {
    co_return port.error();
  }
  co_return co_await Serve();
}

void Server::Impl::closeListener() {
  asio::post(acceptStrand, [self = shared_from_this()] {
    if (self->acceptor) {
      error_code ignored;
      self->acceptor->close(ignored);
    }
  });
}

bool Server::Impl::closeIdleConnections() {
  std::lock_guard lock(mutex);
  bool quiescent = true;
  const auto now = Clock::now();
  for (auto& [raw, weak] : connections) {
    auto connection = weak.lock();
    if (!connection) {
      continue;
    }
    ConnState state = connection->State();
    if (state == ConnState::Closing || state == ConnState::Closed) {
      continue;
    }
    bool idle =
        state == ConnState::Idle ||
        (state == ConnState::New && now - connection->StateSince() >= options.shutdownNewConnGrace);
    if (!idle || !connection->TryMarkClosing(state)) {
      quiescent = false;
      continue;
    }
    asio::post(connection->Executor(), [connection] { connection->CloseSocket(); });
  }
  return quiescent;
}

void Server::Impl::closeAll() {
  shuttingDown.store(true);
  closeListener();
  std::lock_guard lock(mutex);
  for (auto& [raw, weak] : connections) {
    if (auto connection = weak.lock()) {
      asio::post(connection->Executor(), [connection] { connection->ForceClose(); });
    }
  }
}

Task<Status> Server::Shutdown(Clock::time_point deadline) {
  impl_->shuttingDown.store(true);
  impl_->closeListener();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::nanoseconds interval = 1ms;
  for (;;) {
    if (impl_->closeIdleConnections()) {
      co_return Status{};
    }
    auto now = Clock::now();
    if (now >= deadline) {
      co_return Fail("context deadline exceeded");
    }
    timer.expires_after(std::min<Clock::duration>(interval, deadline - now));
    co_await timer.async_wait(nothrow);
    interval = std::min<std::chrono::nanoseconds>(interval * 2, kMaxShutdownPoll);
  }
}

void Server::Close() {
  impl_->closeAll();
}

ConnectionCounts Server::Connections() const {
  ConnectionCounts counts;
  std::lock_guard lock(impl_->mutex);
  for (auto& [raw, weak] : impl_->connections) {
    if (auto connection = weak.lock()) {
      ConnState state = connection->State();
      counts.reading += state == ConnState::New ? 1 : 0;
      counts.active += state == ConnState::Active ? 1 : 0;
      counts.idle += state == ConnState::Idle ? 1 : 0;
    }
  }
  return counts;
}

}  // namespace kestrova::http
