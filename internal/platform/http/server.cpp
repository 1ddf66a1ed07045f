#include "internal/platform/http/server.hpp"

#include <sys/resource.h>
#include <unistd.h>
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
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_map>

#include "internal/platform/env/duration.hpp"
#include "internal/platform/http/connection.hpp"
#include "internal/platform/http/first_bytes.hpp"
#include "internal/platform/log/logger.hpp"
#include "internal/platform/sync/mutex.hpp"

namespace kestrova::http {

const ErrorKind ErrServerClosed{"http: Server closed"};

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr auto kMaxShutdownPoll = 500ms;

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Accept errors that mean "not now": the process or the system is short of
// descriptors, memory or buffers, a firewall refused one connection, or a
// connection failed before it could be accepted (Linux reports its error
// from accept).
bool passingAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPERM:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool outOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// How many client connections fit under the descriptor limit beside the
// descriptors open now and the reserve.
std::size_t connectionBudget(std::size_t reserved) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  std::error_code ec;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++open;
  }
  const std::size_t used = open + reserved;
  return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur) - used : 1;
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
  // A port is a number, never a service name, and one that fits: 99999 must
  // not wrap round to another port.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(port) > 65535) {
    return fail("invalid port \"" + port + "\" (a number from 0 to 65535)");
  }
  return HostPort{host, port};
}

}  // namespace

Status CheckListenAddress(const std::string& address) {
  if (auto hostPort = splitHostPort(address); !hostPort) {
    return std::unexpected(std::move(hostPort.error()));
  }
  return {};
}

struct Server::Impl : ConnectionHost, FirstBytesHost, std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, ServerOptions options)
      : io(io),
        options(std::move(options)),
        acceptStrand(asio::make_strand(io)),
        contexts(allContexts(this->options)),
        shards(std::max<std::size_t>(1, contexts.size())) {
    const auto readTimeout = std::chrono::duration_cast<Clock::duration>(this->options.readTimeout);
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      const bool accepts = usesNewcomers() == (i >= this->options.connectionContexts.size());
      rooms.push_back(accepts ? std::make_shared<FirstBytesRoom>(*contexts[i], readTimeout)
                              : nullptr);
    }
  }

  // The connection contexts first, then the newcomers' (if they are used).
  static std::vector<asio::io_context*> allContexts(const ServerOptions& options) {
    std::vector<asio::io_context*> all = options.connectionContexts;
    if (!all.empty()) {
      all.insert(all.end(), options.newcomerContexts.begin(), options.newcomerContexts.end());
    }
    return all;
  }

  // The open connections of one connection context (of all of them when
  // connections run on strands). A connection is added and removed on its
  // own thread, so the lock is contended only by the rare walks over every
  // connection (the descriptor limit, shutdown, a snapshot) and the
  // connections' memory is allocated and freed on the thread that uses it.
  // A connection is in its shard from its registration until it is
  // forgotten, at the latest in its destructor: under the lock an entry's
  // connection is alive. Walks hold only weak references, so that no walk
  // can end up freeing a connection off its thread.
  struct Shard {
    Mutex mutex;
    std::unordered_map<ConnectionBase*, std::weak_ptr<Connection>> connections
        KESTROVA_GUARDED_BY(mutex);
  };

  // An accepted connection (or one moving on) on its way to its thread,
  // counted in open and starting until it is served there. Dropped unrun,
  // as when its context is destroyed with the hand-over pending, it gives
  // both counts back (what it carries closes the socket).
  class OnTheWay {
   public:
    explicit OnTheWay(std::shared_ptr<Impl> server) : server_(std::move(server)) {}
    OnTheWay(OnTheWay&&) noexcept = default;
    OnTheWay& operator=(OnTheWay&&) = delete;
    ~OnTheWay() {
      if (server_) {
        server_->open.fetch_sub(1);
        server_->starting.fetch_sub(1);
      }
    }
    Impl& Server() const { return *server_; }
    // Arrived: from here the connection accounts for itself.
    std::shared_ptr<Impl> Arrive() { return std::move(server_); }

   private:
    std::shared_ptr<Impl> server_;
  };

  asio::io_context& io;
  ServerOptions options;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  tcp protocol = tcp::v4();  // the listener's, and so every connection's
  std::atomic<bool> shuttingDown{false};
  // Close: every connection goes, also one with a request in progress.
  std::atomic<bool> closing{false};
  std::atomic<bool> accepting{false};
  asio::steady_timer acceptPause{acceptStrand};  // on the accept strand
  std::size_t maxConnections = std::numeric_limits<std::size_t>::max();

  // Every context a connection may run on, and one shard for each of them.
  std::vector<asio::io_context*> contexts;
  std::vector<Shard> shards;
  // Where each context's new connections wait for their first bytes, before
  // a connection is made for them: one for each context that accepts (none
  // for connections on strands, which wait on their own). Posted to only
  // while sockets wait there, and so while its context is alive.
  std::vector<std::shared_ptr<FirstBytesRoom>> rooms;
  // Accepted and not yet forgotten, including those on their way to their
  // thread.
  std::atomic<std::size_t> open{0};
  // Accepted (or moving on) and not yet registered: Shutdown waits for them.
  std::atomic<std::size_t> starting{0};
  std::size_t nextContext = 0;  // on the accept strand
  std::atomic<std::size_t> nextServingContext{0};
  Clock::time_point lastAcceptLog{};  // on the accept strand

  // Where the next accepted connection runs.
  asio::any_io_executor connectionExecutor() {
    if (contexts.empty()) {
      return asio::make_strand(io);
    }
    const auto& first = usesNewcomers() ? options.newcomerContexts : options.connectionContexts;
    return first[nextContext++ % first.size()]->get_executor();
  }

  // The next connection, or the error a test has the accept report instead.
  Task<std::tuple<error_code, tcp::socket>> acceptNext() {
    if (const int fault = options.acceptFaults != nullptr ? options.acceptFaults->Take() : 0) {
      co_return std::tuple(error_code(fault, boost::system::system_category()), tcp::socket(io));
    }
    co_return co_await acceptor->async_accept(connectionExecutor(), nothrow);
  }

  bool usesNewcomers() const { return contexts.size() > options.connectionContexts.size(); }

  // The index of the context executor runs on; contexts.size() for a strand.
  std::size_t contextOf(const asio::any_io_executor& executor) const {
    if (const auto* onContext = executor.target<asio::io_context::executor_type>()) {
      for (std::size_t i = 0; i < contexts.size(); ++i) {
        if (&onContext->context() == contexts[i]) {
          return i;
        }
      }
    }
    return contexts.size();
  }

  Shard& shardOf(const asio::any_io_executor& executor) {
    const std::size_t i = contextOf(executor);
    return i < shards.size() ? shards[i] : shards.front();
  }

  void unregister(ConnectionBase* connection) {
    Shard& shard = shardOf(connection->Executor());
    MutexLock lock(shard.mutex);
    shard.connections.erase(connection);
  }

  // Every registered connection, shard after shard, under its shard's lock:
  // visit(connection, weak) may read the connection's state and claim it;
  // a strong reference it takes from weak must go into what it posts to the
  // connection's thread.
  template <typename Visit>
  void forEachConnection(Visit visit) {
    for (auto& shard : shards) {
      MutexLock lock(shard.mutex);
      for (auto& [raw, weak] : shard.connections) {
        visit(*raw, weak);
      }
    }
  }

  // Has a claimed connection's socket closed on its own thread, with the
  // strong reference moved there (none when the connection is ending anyway).
  // A strong reference taken on another thread goes back to the
  // connection's own, where it may be the last one: a connection is freed
  // on the thread that serves it.
  static void release(std::shared_ptr<Connection> connection) {
    if (connection) {
      auto executor = connection->Executor();
      asio::post(executor, [connection = std::move(connection)] {});
    }
  }

  static void postClose(std::shared_ptr<Connection> connection, bool force) {
    if (!connection) {
      return;
    }
    auto executor = connection->Executor();
    asio::post(executor, [connection = std::move(connection), force] {
      if (force) {
        connection->ForceClose();
      } else {
        connection->CloseSocket();
      }
    });
  }

  const ServerOptions& Options() const override { return options; }
  bool ShuttingDown() const override { return shuttingDown.load(); }
  void Forget(ConnectionBase* connection) override {
    unregister(connection);
    open.fetch_sub(1);
  }
  void BytesCame(tcp::socket socket, Clock::time_point since,
                 Clock::time_point readDeadline) override;
  void Left() override { open.fetch_sub(1); }
  // Sockets waiting for their first bytes (counted in open too): Shutdown
  // closes them after the grace of new connections.
  std::size_t waiting() const {
    std::size_t count = 0;
    for (const auto& room : rooms) {
      count += room ? room->Count() : 0;
    }
    return count;
  }
  // Has every room where sockets wait run what.
  template <class What>
  void postToWaiting(What what) {
    for (const auto& room : rooms) {
      if (room && room->Count() > 0) {
        asio::post(room->Context(), [room, what] { what(*room); });
      }
    }
  }
  bool MovesOn(const asio::any_io_executor& executor) const override {
    const std::size_t i = contextOf(executor);
    return i >= options.connectionContexts.size() && i < contexts.size();
  }
  void Adopt(ConnectionBase* from, Handover handover) override;

  Task<kestrova::Error> acceptLoop();
  // On the connection's own thread: registers and serves it (an accepted
  // one, or one that moved on with a request, which carriesRequest).
  void serve(std::shared_ptr<Connection> connection, bool carriesRequest);
  // On the socket's own thread: has it wait for its first bytes in the
  // context's room, or serves it at once on a strand.
  void admit(OnTheWay onTheWay, tcp::socket socket);
  void logAcceptError(const error_code& ec, std::chrono::milliseconds retry);
  // Closes some of the keep-alive connections that wait idle, longest idle
  // first; how many it closed.
  std::size_t closeLongestIdle();
  void closeListener();
  // Closes the idle connections; true when no connection is left active.
  bool closeIdleConnections();
  void closeAll();
};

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
  const std::string where = "listen tcp " + FormatEndpoint(endpoint) + ": ";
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
  impl_->protocol = endpoint.protocol();
  impl_->maxConnections = connectionBudget(impl_->options.reservedDescriptors);
  return port;
}

Task<kestrova::Error> Server::Impl::acceptLoop() {
  auto self = shared_from_this();
  constexpr std::chrono::milliseconds kFirstPause = 5ms;
  auto backoff = kFirstPause;
  std::size_t admitted = 0;
  // Until the loop has ended, an accept may still complete with a socket
  // made for one of the connection contexts: Shutdown waits for it.
  accepting.store(true);
  struct Ended {
    std::atomic<bool>& accepting;
    ~Ended() { accepting.store(false); }
  } ended{accepting};
  asio::steady_timer& pause = acceptPause;
  auto wait = [&]() -> Task<void> {
    pause.expires_after(backoff);
    co_await pause.async_wait(nothrow);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
  };
  for (;;) {
    if (shuttingDown.load() || !acceptor || !acceptor->is_open()) {
      co_return kestrova::Error(std::string(ErrServerClosed.name), &ErrServerClosed);
    }
    // Keep the descriptors the rest of the process needs: at the limit a
    // new client is let in only after an idle one is let go.
    if (admitted > 0) {
      --admitted;  // in place of one already on its way out
    } else if (open.load() >= maxConnections) {
      admitted = closeLongestIdle();
      if (admitted == 0) {
        co_await wait();
        continue;
      }
      --admitted;
      backoff = kFirstPause;
    }
    // Accept the next connection
    auto completion = co_await acceptNext();
    auto [ec, socket] = std::move(completion);
    if (shuttingDown.load()) {
      co_return kestrova::Error(std::string(ErrServerClosed.name), &ErrServerClosed);
    }
    if (ec) {
      if (!passingAcceptError(ec)) {
        co_return kestrova::Error("accept tcp: " + lowerFirst(ec.message()));
      }
      if (outOfDescriptors(ec)) {
        closeLongestIdle();
      }
      logAcceptError(ec, backoff);
      co_await wait();
      continue;
    }
    backoff = kFirstPause;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // The connection is made, registered and served on its own thread, which
    // also frees it: nothing of it passes through this loop's thread.
    open.fetch_add(1);
    starting.fetch_add(1);
    auto executor = socket.get_executor();
    asio::post(executor, [onTheWay = OnTheWay(self), socket = std::move(socket)]() mutable {
      onTheWay.Server().admit(std::move(onTheWay), std::move(socket));
    });
  }
}

void Server::Impl::admit(OnTheWay onTheWay, tcp::socket socket) {
  const std::size_t i = contextOf(socket.get_executor());
  if (i >= rooms.size() || !rooms[i]) {
    auto server = onTheWay.Arrive();
    server->serve(std::make_shared<Connection>(server, std::move(socket)), false);
    return;
  }
  if (closing.load() || shuttingDown.load()) {
    return;  // the socket closes, the counts go back
  }
  // Counted as waiting before it stops starting, so that a Shutdown always
  // sees it in one of them.
  FirstBytesRoom& room = *rooms[i];
  auto server = onTheWay.Arrive();
  room.Admit(std::move(socket), server);
  starting.fetch_sub(1);
  // Admitted first, so that a Close that began meanwhile either finds it in
  // the room or is seen here.
  if (closing.load()) {
    room.CloseAll();
  }
}

void Server::Impl::BytesCame(tcp::socket socket, Clock::time_point since,
                             Clock::time_point readDeadline) {
  // Counted in starting until it is registered (it stops waiting after).
  starting.fetch_add(1);
  auto connection =
      std::make_shared<Connection>(shared_from_this(), std::move(socket), nullptr, readDeadline);
  connection->NewSince(since);
  // Its request has begun: like a connection that was already reading, it is
  // served through a Shutdown unless the grace of new connections ends first.
  serve(std::move(connection), true);
}

void Server::Impl::Adopt(ConnectionBase* from, Handover handover) {
  // Still counted as open: the descriptor stays in use on the way.
  unregister(from);
  starting.fetch_add(1);
  const auto& serving = options.connectionContexts;
  auto& context = *serving[nextServingContext.fetch_add(1) % serving.size()];
  asio::post(context, [onTheWay = OnTheWay(shared_from_this()), &context,
                       handover = std::move(handover)]() mutable {
    tcp::socket socket(context);
    if (handover.socket.AssignTo(socket, onTheWay.Server().protocol)) {
      return;  // not taken over: the hand-over closes the socket, the counts go back
    }
    auto server = onTheWay.Arrive();
    server->serve(std::make_shared<Connection>(server, std::move(socket),
                                               std::move(handover.framing), handover.readDeadline),
                  true);
  });
}

void Server::Impl::serve(std::shared_ptr<Connection> connection, bool carriesRequest) {
  auto executor = connection->Executor();
  {
    Shard& shard = shardOf(executor);
    MutexLock lock(shard.mutex);
    shard.connections.emplace(connection.get(), connection);
  }
  // Registered first, so that a Shutdown or Close that began meanwhile
  // either finds the connection or is seen here. A request in progress is
  // served to its end unless the server is closed.
  if (closing.load() || (shuttingDown.load() && !carriesRequest)) {
    connection->CloseSocket();  // and freed here, which forgets it
  } else {
    asio::co_spawn(
        executor, [connection = std::move(connection)] { return connection->Run(); },
        asio::detached);
  }
  starting.fetch_sub(1);
}

void Server::Impl::logAcceptError(const error_code& ec, std::chrono::milliseconds retry) {
  // A shortage repeats on every attempt: one line a second tells enough.
  const auto now = Clock::now();
  if (now - lastAcceptLog < 1s) {
    return;
  }
  lastAcceptLog = now;
  error_code ignored;
  log::Print("http: Accept error: accept tcp " + FormatEndpoint(acceptor->local_endpoint(ignored)) +
             ": accept4: " + lowerFirst(ec.message()) + "; retrying in " +
             env::FormatDuration(retry));
}

std::size_t Server::Impl::closeLongestIdle() {
  std::vector<std::pair<Clock::time_point, std::weak_ptr<Connection>>> idle;
  forEachConnection([&](ConnectionBase& connection, const std::weak_ptr<Connection>& weak) {
    if (connection.State() == ConnState::Idle) {
      idle.emplace_back(connection.StateSince(), weak);
    }
  });
  // As conventional servers do: an eighth of them, at least one, at most 32.
  const std::size_t count = std::clamp<std::size_t>(idle.size() / 8, 1, 32);
  const std::size_t take = std::min(count, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(take), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t closed = 0;
  for (std::size_t i = 0; i < take; ++i) {
    // Claimed through a strong reference taken here: the connection may
    // have ended since the walk.
    auto connection = idle[i].second.lock();
    if (connection && options.acceptFaults != nullptr) {
      options.acceptFaults->Claiming();
    }
    if (connection && connection->TryMarkClosing(ConnState::Idle)) {
      postClose(std::move(connection), false);
      ++closed;
    } else {
      release(std::move(connection));
    }
  }
  return closed;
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
    self->acceptPause.cancel();
  });
}

bool Server::Impl::closeIdleConnections() {
  bool quiescent = true;
  const auto now = Clock::now();
  forEachConnection([&](ConnectionBase& connection, const std::weak_ptr<Connection>& weak) {
    ConnState state = connection.State();
    if (state == ConnState::Closing || state == ConnState::Closed) {
      return;
    }
    bool idle =
        state == ConnState::Idle ||
        (state == ConnState::New && now - connection.StateSince() >= options.shutdownNewConnGrace);
    if (!idle || !connection.TryMarkClosing(state)) {
      quiescent = false;
      return;
    }
    postClose(weak.lock(), false);
  });
  if (waiting() > 0) {
    quiescent = false;
    const auto before = now - options.shutdownNewConnGrace;
    postToWaiting([before](FirstBytesRoom& room) { room.CloseWaitingSince(before); });
  }
  return quiescent;
}

void Server::Impl::closeAll() {
  closing.store(true);
  shuttingDown.store(true);
  closeListener();
  forEachConnection(
      [](ConnectionBase&, const std::weak_ptr<Connection>& weak) { postClose(weak.lock(), true); });
  postToWaiting([](FirstBytesRoom& room) { room.CloseAll(); });
}

Task<Status> Server::Shutdown(Clock::time_point deadline) {
  impl_->shuttingDown.store(true);
  impl_->closeListener();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::nanoseconds interval = 1ms;
  for (;;) {
    if (impl_->closeIdleConnections() && !impl_->accepting.load() && impl_->starting.load() == 0) {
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
  impl_->forEachConnection([&](ConnectionBase& connection, const std::weak_ptr<Connection>&) {
    ConnState state = connection.State();
    counts.reading += state == ConnState::New ? 1 : 0;
    counts.active += state == ConnState::Active ? 1 : 0;
    counts.idle += state == ConnState::Idle ? 1 : 0;
  });
  counts.reading += static_cast<int>(impl_->waiting());
  return counts;
}

}  // namespace kestrova::http
