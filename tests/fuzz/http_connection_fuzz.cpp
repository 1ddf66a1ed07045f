// One client connection through the server's own connection loop, in
// memory: one end of a MemoryStream pair is the connection's stream, the
// other the client, which sends the input in pieces (the loop runs until it
// goes quiet after each one), then half-closes and reads everything the
// server sends until it closes. Keep-alive, pipelining, bodies of either
// framing, 100-continue, refusals, early answers over unread bodies, the
// linger and the disconnect watch all run as they do on a TCP connection
// (the same loop, BasicConnection, on another stream).
//
// Input: byte 0 picks the server's conduct (below), byte 1 the piece size
// (1 to 256 bytes); the rest is what the client sends. The handler's
// conduct for each request comes from the last byte of its target.
//
// The answers are checked as a client would read them: HTTP/1.1 responses
// one after another, each status line with its standard reason phrase;
// every handler answer exactly what that handler wrote, in request order;
// "100 Continue" only ahead of the answer of a request that asked for it
// and whose handler read the body; the server's own refusals last and
// announcing the close; nothing after an answer that says
// "Connection: close". The connection must end once its client has closed
// and leave nothing behind on the I/O context.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/connection.hpp"
#include "internal/platform/http/connection_loop.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/response.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/status_text.hpp"
#include "internal/platform/text/ascii.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/support/http_memory_connection.hpp"

namespace kestrova::http {
template class BasicConnection<kestrova::testing::MemoryStream>;
}  // namespace kestrova::http

namespace {

namespace asio = boost::asio;
namespace http = kestrova::http;
using kestrova::testing::MemoryStream;
using MemoryConnection = http::BasicConnection<MemoryStream>;
using kestrova::fuzz::Check;
using namespace std::chrono_literals;

// Byte 0: the server's conduct.
struct Conduct {
  // The server starts shutting down once this many requests have reached
  // the handler (7: never).
  unsigned shutdownAfter;
  // When the client has sent everything: the server claims the connection
  // if it is waiting for a request (as shutdown and the descriptor limit
  // do), or closes it outright (as Server::Close does).
  bool claimWhenIdle;
  bool forceClose;
  // The client half-closes together with its last piece, before the server
  // has read it: the disconnect watch then sees the end while the requests
  // of that piece are served.
  bool closeWithLastPiece;
  // The connection is to move on once its first request's headers are
  // read, as from a newcomers' thread; a stream in memory cannot be
  // released, so it goes on where it is (as a socket that cannot be).
  bool moveOn;

  explicit Conduct(std::uint8_t b)
      : shutdownAfter(b & 7u),
        claimWhenIdle((b & 8u) != 0),
        forceClose((b & 16u) != 0),
        closeWithLastPiece((b & 32u) != 0),
        moveOn((b & 64u) != 0) {}
};

// The last byte of a request's target: what its handler does.
struct HandlerConduct {
  bool readBody;
  bool writeBody;
  bool close;
  bool yield;  // lets the I/O loop run (the disconnect watch) before answering
  int status;
  bool panic;

  explicit HandlerConduct(unsigned char c)
      : readBody((c & 1u) != 0),
        writeBody((c & 2u) != 0),
        close((c & 4u) != 0),
        yield((c & 8u) != 0),
        status(std::array{200, 201, 204, 304}[(c >> 4) & 3u]),
        panic(c == '!') {}
};

bool handlerStatus(int status) {
  return status == 200 || status == 201 || status == 204 || status == 304;
}

bool bodyAllowed(int status) {
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// What a handler answered, as the client must see it.
struct Answer {
  int status;
  std::string body;
  bool head;
  bool close;
  bool continueAllowed;  // the request asked for 100-continue and the body was read
};

// What the server tells its observer (the metrics) of each request.
struct Report {
  int status;
  bool refused;
};

struct Reports final : http::Observer {
  std::vector<Report> reports;

  void Served(const http::Request&, int status, std::chrono::nanoseconds) noexcept override {
    reports.push_back({status, false});
  }
  void Refused(std::string_view rawAnswer) noexcept override {
    int status = 0;
    if (rawAnswer.starts_with("HTTP/1.1 ") && rawAnswer.size() >= 12) {
      std::from_chars(rawAnswer.data() + 9, rawAnswer.data() + 12, status);
    }
    reports.push_back({status, true});
  }
};

struct Host final : http::ConnectionHost, std::enable_shared_from_this<Host> {
  http::ServerOptions options;
  Conduct conduct{0};
  unsigned handled = 0;
  bool ended = false;
  // The connection that serves the client, and the connection loops still
  // running.
  std::weak_ptr<MemoryConnection> current;
  int running = 0;
  std::exception_ptr failure;

  const http::ServerOptions& Options() const override { return options; }
  bool ShuttingDown() const override {
    return conduct.shutdownAfter != 7 && handled >= conduct.shutdownAfter;
  }
  void Forget(http::ConnectionBase*) override { ended = true; }
  bool MovesOn(const asio::any_io_executor&) const override { return conduct.moveOn; }

  void Spawn(asio::io_context& io, std::shared_ptr<MemoryConnection> connection) {
    current = connection;
    ++running;
    asio::co_spawn(
        io, [connection = std::move(connection)] { return connection->Run(); },
        [self = shared_from_this()](std::exception_ptr e) {
          if (e) {
            self->failure = e;
          }
          --self->running;
        });
  }
};

// Set for the input being run (one at a time, on one thread).
Host* host = nullptr;
std::deque<Answer>* answers = nullptr;

kestrova::Task<void> handle(http::ResponseWriter& w, http::Request& r) {
  ++host->handled;
  const std::string& target = r.Target();
  HandlerConduct conduct(target.empty() ? 0 : static_cast<unsigned char>(target.back()));
  Answer& answer = answers->emplace_back(Answer{.status = conduct.status,
                                                .body = {},
                                                .head = r.Method() == "HEAD",
                                                .close = conduct.close,
                                                .continueAllowed = false});
  if (conduct.panic) {
    throw std::runtime_error("handler failed");
  }
  std::string body = target;
  if (conduct.readBody) {
    answer.continueAllowed = http::HasToken(r.Header().Get("Expect"), "100-continue");
    auto read = co_await r.ReadBody();
    body += read ? " read " + std::to_string(read->size()) : " failed: " + read.error().message();
  }
  if (conduct.yield) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    body += r.Ctx().Done() ? " gone" : " here";
  }
  if (conduct.close) {
    w.Header().Set("Connection", "close");
  }
  w.WriteHeader(conduct.status);
  if (conduct.writeBody) {
    w.Write(body);
    if (bodyAllowed(conduct.status)) {
      answer.body = std::move(body);
    }
  }
}

http::ServerOptions serverOptions() {
  http::ServerOptions options;
  options.handler = handle;
  // Limits small enough for inputs of a few KiB to reach them.
  options.maxHeaderBytes = 1024;
  options.maxBodyBytes = 2048;
  // Nothing here waits for a clock: the client closes instead, and a
  // lingering connection closes as soon as it has read what is there.
  options.readTimeout = 1h;
  options.writeTimeout = 1h;
  options.idleTimeout = 1h;
  options.lingerTime = 0ns;
  return options;
}

// The client's end of the stream: it reads whatever the server sends,
// until the server closes.
class Client {
 public:
  explicit Client(MemoryStream stream) : stream_(std::move(stream)) {}

  void Start() { read(); }
  // What the server does not take any more (it has closed) is dropped.
  void Send(std::string_view bytes) { static_cast<void>(stream_.Write(bytes)); }
  // The client sends no more.
  void HalfClose() { stream_.shutdown_send(); }

  bool Closed() const { return closed_; }
  const std::string& Received() const { return received_; }

 private:
  void read() {
    stream_.async_read_some(asio::buffer(chunk_),
                            [this](boost::system::error_code ec, std::size_t n) {
                              received_.append(chunk_.data(), n);
                              if (ec) {
                                closed_ = true;  // the end of the stream: the server has closed
                              } else {
                                read();
                              }
                            });
  }

  MemoryStream stream_;
  std::array<char, 16384> chunk_{};
  bool closed_ = false;
  std::string received_;
};

// Runs the server side (and the client's reads) until nothing is left to run.
void settle(asio::io_context& io, long& budget) {
  for (;;) {
    if (io.stopped()) {
      io.restart();
    }
    std::size_t ran = io.poll();
    Check(--budget > 0, "a connection settles within a bounded number of steps");
    if (ran == 0) {
      return;
    }
  }
}

std::optional<std::size_t> number(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

// One response at the front of the rest of the stream.
struct Response {
  int status = 0;
  std::optional<std::size_t> contentLength;
  bool close = false;
  bool date = false;
  std::string_view rest;  // after the header block
};

Response readHeader(std::string_view& wire, std::string_view all) {
  std::size_t end = wire.find("\r\n\r\n");
  Check(end != std::string_view::npos, "every response has a complete header block", all);
  std::string_view block = wire.substr(0, end + 2);
  wire.remove_prefix(end + 4);
  Response response;
  std::size_t eol = block.find("\r\n");
  std::string_view statusLine = block.substr(0, eol);
  block.remove_prefix(eol + 2);
  Check(statusLine.size() > 13 && statusLine.starts_with("HTTP/1.1 ") && statusLine[12] == ' ',
        "a status line is \"HTTP/1.1 CODE TEXT\"", statusLine);
  auto code = number(statusLine.substr(9, 3));
  Check(code && *code >= 100, "a status code is three digits", statusLine);
  response.status = static_cast<int>(*code);
  // The server's own refusals may add a detail: "400 Bad Request: missing
  // required Host header".
  const std::string_view text = http::StatusText(response.status);
  const std::string_view reason = statusLine.substr(13);
  Check(!text.empty() && reason.starts_with(text) &&
            (reason.size() == text.size() ||
             (!handlerStatus(response.status) && reason.substr(text.size()).starts_with(": "))),
        "a status line carries a known code and its reason phrase", statusLine);
  while (!block.empty()) {
    eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    std::size_t colon = line.find(':');
    Check(colon != std::string_view::npos && colon > 0 &&
              kestrova::text::IsToken(line.substr(0, colon)) && line[colon + 1] == ' ',
          "a header line is \"Name: value\"", line);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    if (kestrova::text::EqualFold(name, "Content-Length")) {
      Check(!response.contentLength, "one Content-Length per response", line);
      response.contentLength = number(value);
      Check(response.contentLength.has_value(), "Content-Length is a number", line);
    } else if (kestrova::text::EqualFold(name, "Connection")) {
      response.close = response.close || http::HasToken(value, "close");
    } else if (kestrova::text::EqualFold(name, "Date")) {
      response.date = true;
    } else {
      Check(!kestrova::text::EqualFold(name, "Transfer-Encoding"),
            "the server frames answers with Content-Length only", line);
    }
  }
  return response;
}

// Each answer on the wire is reported once, in order, with the status that
// went out; a refusal is of a request no handler saw, so nothing follows it.
void checkReports(const std::vector<int>& statuses, const std::vector<Report>& reports,
                  std::string_view all) {
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    Check(i < reports.size() && reports[i].status == statuses[i],
          "each answer is reported with the status that went out", all);
  }
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    Check(!reports[i].refused, "nothing is reported after a refusal", all);
  }
}

void checkWire(std::string_view wire, std::deque<Answer>& handled,
               const std::vector<Report>& reports) {
  const std::string_view all = wire;
  std::vector<int> statuses;
  bool continued = false;
  while (!wire.empty()) {
    Response response = readHeader(wire, all);
    if (response.status != 100) {
      statuses.push_back(response.status);
    }
    if (response.status == 100) {
      Check(!continued && !handled.empty() && handled.front().continueAllowed,
            "100 Continue only ahead of the answer of a request that asked for it and had its "
            "body read",
            all);
      Check(!response.contentLength && !response.close, "100 Continue is bare", all);
      continued = true;
      continue;
    }
    continued = false;
    if (!handlerStatus(response.status) || handled.empty()) {
      // The server's own answer: a refusal, after which it closes (its
      // body, when it has no Content-Length, runs to the close).
      Check(!handlerStatus(response.status), "a handler's answer has a request behind it", all);
      Check(response.close, "the server's own answer closes the connection", all);
      Check(!response.contentLength || wire.size() == *response.contentLength,
            "the server's own answer is the last thing written", all);
      break;
    }
    Answer answer = std::move(handled.front());
    handled.pop_front();
    Check(response.status == answer.status, "handler answers come in request order", all);
    Check(response.date, "an answer carries a Date", all);
    Check(!answer.close || response.close, "a handler's Connection: close goes out", all);
    if (!bodyAllowed(response.status)) {
      Check(!response.contentLength, "an answer without a body has no Content-Length", all);
    } else if (answer.head) {
      Check(response.contentLength ==
                (answer.body.empty() ? std::nullopt : std::optional(answer.body.size())),
            "a HEAD answer announces the length of the body it leaves out", all);
    } else {
      Check(response.contentLength == answer.body.size(),
            "an answer's Content-Length is its body's size", all);
      Check(wire.starts_with(answer.body), "an answer's body is what the handler wrote", all);
      wire.remove_prefix(answer.body.size());
    }
    if (response.close) {
      Check(wire.empty(), "nothing is written after a Connection: close answer", all);
    }
  }
  checkReports(statuses, reports, all);
}

asio::io_context& context() {
  static asio::io_context io;
  return io;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t piece = static_cast<std::size_t>(data[1]) + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  asio::io_context& io = context();
  auto [server, clientEnd] = MemoryStream::Pair(io.get_executor());
  Client client(std::move(clientEnd));
  auto shared = std::make_shared<Host>();
  shared->options = serverOptions();
  shared->conduct = Conduct(data[0]);
  Reports observer;
  shared->options.observer = &observer;
  std::deque<Answer> handled;
  host = shared.get();
  answers = &handled;

  shared->Spawn(io, std::make_shared<MemoryConnection>(shared, std::move(server)));
  client.Start();

  // Generous: a piece takes a handful of steps.
  long budget = 64 + static_cast<long>(input.size()) * 64;
  settle(io, budget);
  while (!input.empty() && !client.Closed()) {
    client.Send(input.substr(0, piece));
    input.remove_prefix(std::min(piece, input.size()));
    if (input.empty() && shared->conduct.closeWithLastPiece) {
      client.HalfClose();
    }
    settle(io, budget);
  }
  if (shared->conduct.claimWhenIdle) {
    if (auto c = shared->current.lock()) {
      http::ConnState state = c->State();
      if ((state == http::ConnState::New || state == http::ConnState::Idle) &&
          c->TryMarkClosing(state)) {
        asio::post(io, [c] { c->CloseSocket(); });
      }
    }
  }
  if (shared->conduct.forceClose) {
    if (auto c = shared->current.lock()) {
      asio::post(io, [c] { c->ForceClose(); });
    }
  }
  client.HalfClose();
  settle(io, budget);

  Check(shared->running == 0 && !shared->failure,
        "the connection loops return without an exception");
  Check(shared->ended, "the connection ends once its client has closed");
  Check(shared->current.expired(), "an ended connection is freed");
  Check(client.Closed(), "the client sees the connection close");
  checkWire(client.Received(), handled, observer.reports);

  host = nullptr;
  answers = nullptr;
  return 0;
}
