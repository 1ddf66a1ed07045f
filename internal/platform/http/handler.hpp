// The handler model the whole HTTP layer is written against: a request, a
// response writer, handlers and middleware. The server (server.hpp) drives it;
// router, middleware and handlers only see this header.
//
// Handlers and middleware are built once at start-up and live until exit: a
// handler coroutine may refer to its own closure's captures.
#pragma once

#include <boost/container/small_vector.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::http {

// Header fields in arrival (or insertion) order; names compare without regard
// to ASCII letter case. Names are stored canonicalised ("content-type" ->
// "Content-Type").
//
// A cleared set keeps its fields' strings for the next ones (a connection
// reuses its request's and answer's headers), so a steady stream of similar
// requests stores its fields without allocating.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(const Headers& other) : entries_(other.entries_) {}
  Headers(Headers&&) noexcept = default;
  // Copies the fields into this set's own strings, reusing their capacity.
  Headers& operator=(const Headers& other);
  Headers& operator=(Headers&&) noexcept = default;

  void Set(std::string_view name, std::string_view value);  // replaces every value of name
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  std::string_view Get(std::string_view name) const;  // first value, "" when absent
  bool Has(std::string_view name) const;
  const std::vector<Entry>& Entries() const { return entries_; }
  // Removes every field; their strings are kept for the next ones.
  void Clear();
  void Reserve(std::size_t fields) { entries_.reserve(fields); }

  // What a cleared set keeps for reuse at most: as many fields as a
  // typical request or answer has, each no longer than a bearer token, so a
  // request with many or long fields leaves little behind.
  static constexpr std::size_t kSpareFields = 16;
  static constexpr std::size_t kSpareBytes = 512;
  // The most fields a cleared set keeps room for.
  static constexpr std::size_t kKeptFields = 64;

 private:
  // An entry for a new field, from the spare ones when there is one.
  Entry& append();

  std::vector<Entry> entries_;
  std::vector<Entry> spare_;
};

// A response whose body goes out while the handler still runs (server-sent
// events): the status and headers are sent with the first bytes, and the
// body is framed in chunks (or ends with the connection for HTTP/1.0). The
// connection closes when the handler returns.
class StreamingWriter {
 public:
  virtual ~StreamingWriter() = default;
  // Sends bytes at once, each send under the write time-out; false when the
  // connection is gone or the write failed, and nothing more can be sent.
  virtual Task<bool> Send(std::string_view bytes) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send. Changes after the first WriteHeader/Write have no effect.
  virtual Headers& Header() = 0;
  // Sets the status. The first call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body; implies WriteHeader(200) when no status was set.
  virtual void Write(std::string_view bytes) = 0;
  // The streaming form of this response, where the connection offers one.
  virtual StreamingWriter* Streaming() { return nullptr; }
};

// Where a request's body comes from; the server supplies one per request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body (answering "100 Continue" first when the client asked).
  virtual Task<Result<std::string_view>> ReadAll() = 0;
  // The status of the answer the server sends in place of the handler's
  // because the body broke a limit or its framing; 0 when there is none.
  virtual int RefusalStatus() const { return 0; }
};

class Request {
 public:
  Request(std::string method, std::string target, Headers headers, ContextPtr context,
          BodySource* body = nullptr);

  const std::string& Method() const { return method_; }
  // The request target exactly as it stood in the request line.
  const std::string& Target() const { return target_; }
  // The target up to the first '?', undecoded.
  std::string_view Path() const;
  // The target after the first '?', "" when there is none.
  std::string_view RawQuery() const;
  // The first value of the query parameter key, decoded ("+" is a space,
  // %XX escapes); "" when absent. Pairs that do not decode are skipped.
  std::string QueryValue(std::string_view key) const;

  const Headers& Header() const { return headers_; }
  // Moves the target's and fields' strings out for reuse (the server keeps
  // them for its next request); both read as empty afterwards.
  void GiveBack(std::string& target, Headers& headers);
  // Frees the header fields, for a handler that runs on long after it has
  // read them (an event stream); Header() is empty afterwards.
  void DropHeaders() { headers_ = Headers(); }

  // Path parameters filled by the router.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);
  // The pattern of the route that matched ("/api/v1/requests/{id}"), set by
  // the router; "" when none did. It refers to the router's own text.
  std::string_view Route() const { return route_; }
  void SetRoute(std::string_view pattern) { route_ = pattern; }

  Context& Ctx() const { return *context_; }
  void SetContext(ContextPtr context) { context_ = std::move(context); }

  // The client's address as the middleware sees it ("ip:port").
  const std::string& RemoteAddr() const { return remoteIsPeer_ ? peerAddr_ : remoteAddr_; }
  // The first call (the server's) sets the socket's peer address; later ones
  // (the real-IP middleware's, from request headers) replace RemoteAddr only.
  void SetRemoteAddr(std::string addr) {
    if (!peerSet_) {
      peerAddr_ = std::move(addr);
      peerSet_ = remoteIsPeer_ = true;
    } else {
      remoteAddr_ = std::move(addr);
      remoteIsPeer_ = false;
    }
  }
  // The socket's peer address, whatever the headers claim.
  const std::string& PeerAddr() const { return peerAddr_; }

  // Reads the body once; later calls return the same bytes. A request
  // without a body source reads as empty.
  Task<Result<std::string_view>> ReadBody();
  // The status that goes out in place of the handler's when the body read
  // broke a limit or its framing (413, 400, ...); 0 when the handler's own
  // answer goes out.
  int BodyRefusalStatus() const { return body_ != nullptr ? body_->RefusalStatus() : 0; }

 private:
  std::string method_;
  std::string target_;
  Headers headers_;
  ContextPtr context_;
  BodySource* body_;
  std::optional<std::string_view> bodyRead_;
  // A route has one or two parameters: kept in place.
  boost::container::small_vector<std::pair<std::string, std::string>, 2> pathValues_;
  std::string peerAddr_;
  std::string remoteAddr_;
  bool peerSet_ = false;
  bool remoteIsPeer_ = false;
  std::string_view route_;
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The work of a handler that has answered already. Middleware that only
// acts before its next handler returns that handler's operation itself, or
// this one when it answers in its place: no coroutine frame of its own,
// and none to resume, on every request.
Task<void> Answered();

// The platform's plain-text error answer: drops Content-Length, sets
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options:
// nosniff", writes the status, then message and a newline.
void Error(ResponseWriter& w, std::string_view message, int status);

}  // namespace kestrova::http
