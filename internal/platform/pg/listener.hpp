// One database connection that LISTENs on a channel, apart from the pool: it
// stays idle between notifications, which a pool connection must never do.
// The listener is only its policy: LISTEN, a probe that the connection hears
// its own notifications, a probe of a quiet connection, and a broken
// connection opened again after a pause; the connection's own engine sends,
// flushes, reads and classifies, as for the pool's statements.
//
// The policy is written once over the connections it opens and the clock
// that times its waits (BasicListener, in listener_policy.hpp): the service
// runs it on the database's connections and the steady clock (Listener);
// tests on twins of both in memory.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {

namespace detail {
class Connection;
}  // namespace detail

struct ListenerCallbacks {
  // LISTEN has taken effect (again): whatever was notified before may have
  // been missed, so the caller reads what it needs from the tables.
  std::function<void()> listening;
  // One or more notifications arrived.
  std::function<void()> notified;
  // The connection broke or could not be opened; it is tried again.
  std::function<void(const Error&)> broken;
  // The probe notification sent on the listener's own channel right after
  // LISTEN (from another session) did not come back within the probe's
  // wait: this connection does not receive notifications (a pooler in
  // transaction mode carries it, say). It keeps listening. Optional.
  std::function<void()> unheard;
  // That probe came back: notifications reach this connection. Optional.
  std::function<void()> heard;
};

// The connections the service's listener opens: the database server's, as
// the pool opens its own.
struct ServerConnections {
  using Config = PoolConfig;
  using Connection = detail::Connection;
  static Task<Result<std::unique_ptr<Connection>>> Open(const Config& config, Context& ctx);
};

// Connections opens connections from a Connections::Config; each runs
// statements (Execute), waits for input until a time of Clock (AwaitInput),
// hands out the channels notified (TakeNotifications) and ends its waits
// (CancelWaits), as detail::Connection does.
template <class Connections, class Clock>
class BasicListener {
 public:
  using Callbacks = ListenerCallbacks;
  using Config = typename Connections::Config;

  // An idle connection is probed this often, so that one the network
  // dropped without a word is noticed and opened again.
  static constexpr std::chrono::seconds kProbeInterval{15};
  // How long a statement (LISTEN, the probes) may take before the
  // connection counts as broken.
  static constexpr std::chrono::seconds kStatementTimeout{10};

  // channel must be a plain identifier.
  BasicListener(boost::asio::any_io_executor executor, Config config, std::string channel,
                std::chrono::milliseconds retryDelay = std::chrono::milliseconds(500),
                std::chrono::milliseconds probeWait = std::chrono::seconds(3));
  ~BasicListener();
  BasicListener(const BasicListener&) = delete;
  BasicListener& operator=(const BasicListener&) = delete;

  // Listens until Stop; on the executor given.
  Task<void> Run(Callbacks callbacks);
  // Ends Run soon. On the executor given.
  void Stop();

 private:
  struct Session;
  Task<Status> listenOnce(Session& session, const Callbacks& callbacks);

  boost::asio::any_io_executor executor_;
  Config config_;
  std::string channel_;
  std::chrono::milliseconds retryDelay_;
  std::chrono::milliseconds probeWait_;
  std::string probeChannel_;  // the listener's own: channel_ and a random suffix
  boost::asio::basic_waitable_timer<Clock> pause_;
  Session* session_ = nullptr;  // the one being listened on
  bool stopped_ = false;
};

using Listener = BasicListener<ServerConnections, std::chrono::steady_clock>;
extern template class BasicListener<ServerConnections, std::chrono::steady_clock>;

}  // namespace kestrova::pg
