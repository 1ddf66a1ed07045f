// The HTTP/1.1 server: accepts connections on one address and serves each on
// a coroutine of its own, one request after another, with the time-outs,
// limits and framing rules clients rely on. Beast and Asio stay behind this
// header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/http/accept_faults.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/http/observer.hpp"
#include "internal/platform/task.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrova::http {

// What ListenAndServe and Serve return after Shutdown or Close.
extern const ErrorKind ErrServerClosed;

struct ServerOptions {
  // "host:port"; an IPv6 host goes in brackets ("[::1]:8080"), an empty host
  // means every interface.
  std::string address;
  Handler handler;
  // From the start of a request to the end of its body.
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(15);
  // From the end of the request headers to the end of the answer.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(15);
  // Between an answer and the first byte of the next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  // During Shutdown, a connection that has not sent a complete header for
  // this long counts as idle.
  std::chrono::nanoseconds shutdownNewConnGrace = std::chrono::seconds(5);
  // After an answer that ends the connection while the client may still be
  // sending, how long it gets to read the answer before the socket closes
  // (closing on unread data makes the kernel reset the connection).
  std::chrono::nanoseconds lingerTime = std::chrono::milliseconds(500);
  // Descriptors left to the rest of the process (the database pool's
  // connections above all) when the descriptor limit bounds the number of
  // client connections.
  std::size_t reservedDescriptors = 64;
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  std::size_t maxBodyBytes = std::size_t{1} << 20;
  // When set, accepted connections are handed to these contexts in turn and
  // run there without a strand: each of them must be run by exactly one
  // thread. When empty, connections run on the server's context, each on a
  // strand of its own.
  std::vector<boost::asio::io_context*> connectionContexts;
  // When set (beside connectionContexts), accepted connections start on
  // these contexts in turn, and move to connectionContexts once they have
  // been answered a request and stay open. Run by threads of lower priority
  // (the server's own context too), they keep what a flood of connections
  // costs (connections refused, or dropped while they send) away from the
  // clients already served. Each must be run by exactly one thread.
  std::vector<boost::asio::io_context*> newcomerContexts;
  // Told of every request served and refused; must outlive the server.
  Observer* observer = nullptr;
  // Errors the accepts report in place of the kernel's (tests); must outlive
  // the server.
  AcceptFaults* acceptFaults = nullptr;
};

// Open connections by what they are doing: reading their first request,
// serving one, or kept alive between requests.
struct ConnectionCounts {
  int reading = 0;
  int active = 0;
  int idle = 0;
};

// Whether an address could be listened on as far as its form goes
// ("host:port", "[v6]:port" or ":port", a port from 0 to 65535); the refusal
// reads as Listen's.
Status CheckListenAddress(const std::string& address);

class Server {
 public:
  // Connections run on io; whoever owns io runs it on as many threads as wanted.
  Server(boost::asio::io_context& io, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and starts listening; returns the bound port.
  Result<std::uint16_t> Listen();
  // Accepts and serves connections until Shutdown or Close (ErrServerClosed)
  // or an accept error other than a passing shortage (of descriptors,
  // memory, buffers), which is waited out. At the descriptor limit the
  // connections idle longest are closed to admit new ones. Requires Listen.
  Task<kestrova::Error> Serve();
  // Listen, then Serve; the returned error is the one that ended it.
  Task<kestrova::Error> ListenAndServe();

  // Stops accepting at once, closes idle connections and waits for the active
  // ones to finish; fails with "context deadline exceeded" when deadline
  // passes first (the remaining connections are left open: call Close).
  Task<Status> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Stops accepting and drops every connection at once, cancelling the
  // contexts of the requests in progress. Callable from any thread.
  void Close();

  // A snapshot of the open connections. Callable from any thread.
  ConnectionCounts Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::http
