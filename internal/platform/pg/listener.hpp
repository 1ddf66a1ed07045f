// One database connection that LISTENs on a channel, apart from the pool: it
// stays idle between notifications, which a pool connection must never do.
// The listener is only its policy: LISTEN, a probe that the connection hears
// its own notifications, a probe of a quiet connection, and a broken
// connection opened again after a pause; the connection's own engine sends,
// flushes, reads and classifies, as for the pool's statements.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/error.hpp"
#include "internal/platform/pg/conninfo.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {

class Listener {
 public:
  struct Callbacks {
    // LISTEN has taken effect (again): whatever was notified before may have
    // been missed, so the caller reads what it needs from the tables.
    std::function<void()> listening;
    // One or more notifications arrived.
    std::function<void()> notified;
    // The connection broke or could not be opened; it is tried again.
    std::function<void(const Error&)> broken;
    // The probe notification sent on the listener's own channel right after
    // LISTEN (from another session) did not come back within the probe's
    // wait: this connection does not receive
    // notifications (a pooler in transaction mode carries it, say). It keeps
    // listening. Optional.
    std::function<void()> unheard;
  };

  // channel must be a plain identifier.
  Listener(boost::asio::any_io_executor executor, PoolConfig config, std::string channel,
           std::chrono::milliseconds retryDelay = std::chrono::milliseconds(500),
           std::chrono::milliseconds probeWait = std::chrono::seconds(5));
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens until Stop; on the executor given.
  Task<void> Run(Callbacks callbacks);
  // Ends Run soon. On the executor given.
  void Stop();

 private:
  struct Session;
  Task<Status> listenOnce(Session& session, const Callbacks& callbacks);

  boost::asio::any_io_executor executor_;
  PoolConfig config_;
  std::string channel_;
  std::chrono::milliseconds retryDelay_;
  std::chrono::milliseconds probeWait_;
  std::string probeChannel_;  // the listener's own: channel_ and a random suffix
  boost::asio::steady_timer pause_;
  Session* session_ = nullptr;  // the one being listened on
  bool stopped_ = false;
};

}  // namespace kestrova::pg
