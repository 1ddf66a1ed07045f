// The listener's members, for each kind of connection and clock it is built
// with: the service's (listener.cpp) and the tests' twins in memory.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/pg/listener.hpp"

namespace kestrova::pg {

namespace listener_detail {

// The listener's own channel: channel and a random suffix, so that no other
// listener hears its probe.
inline std::string ProbeChannel(const std::string& channel) {
  std::random_device random;
  constexpr char kHex[] = "0123456789abcdef";
  std::string name = channel + "_probe_";
  for (int i = 0; i < 8; ++i) {
    name.push_back(kHex[random() % 16]);
  }
  return name;
}

}  // namespace listener_detail

// One connection listened on, and the statements run on it (or on the
// probe's sender) with kStatementTimeout each.
template <class Connections, class Clock>
struct BasicListener<Connections, Clock>::Session {
  using Connection = typename Connections::Connection;

  explicit Session(const boost::asio::any_io_executor& executor)
      : deadline(executor), ctx(Context::Background()), probeCtx(Context::Background()) {}

  // Cancels c past kStatementTimeout from now, unless disarmed before.
  void Arm(const ContextPtr& c) {
    deadline.expires_after(kStatementTimeout);
    deadline.async_wait([c](boost::system::error_code ec) {
      if (!ec) {
        c->Cancel();
      }
    });
  }
  void Disarm() { deadline.cancel(); }

  // Runs sql on the connection listened on: a failure or time-out ends the
  // session.
  Task<Status> Run(const std::string& sql) {
    Arm(ctx);
    auto result = co_await connection->Execute(*ctx, Statement{.name = "", .text = sql}, Params{});
    Disarm();
    if (!result) {
      co_return std::unexpected(std::move(result.error()));
    }
    co_return Status{};
  }

  // Notifies channel from a session of its own, opened and run within
  // kStatementTimeout; false when it could not. Its failure leaves the
  // connection listened on as it is.
  Task<bool> SendProbe(const Config& config, const std::string& channel) {
    Arm(probeCtx);
    bool sent = false;
    if (auto sender = co_await Connections::Open(config, *probeCtx); sender) {
      const std::string sql = "NOTIFY " + channel;
      auto done =
          co_await (*sender)->Execute(*probeCtx, Statement{.name = "", .text = sql}, Params{});
      sent = done.has_value();
    }
    Disarm();
    co_return sent;
  }

  std::unique_ptr<Connection> connection;
  boost::asio::basic_waitable_timer<Clock> deadline;
  ContextPtr ctx;       // cancelled by Stop, which also ends an opening in progress
  ContextPtr probeCtx;  // the probe's sender's: cancelled by Stop too
  bool stopping = false;
};

template <class Connections, class Clock>
BasicListener<Connections, Clock>::BasicListener(boost::asio::any_io_executor executor,
                                                 Config config, std::string channel,
                                                 std::chrono::milliseconds retryDelay,
                                                 std::chrono::milliseconds probeWait)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      channel_(std::move(channel)),
      retryDelay_(retryDelay),
      probeWait_(probeWait),
      probeChannel_(listener_detail::ProbeChannel(channel_)),
      pause_(executor_) {}

template <class Connections, class Clock>
BasicListener<Connections, Clock>::~BasicListener() = default;

template <class Connections, class Clock>
void BasicListener<Connections, Clock>::Stop() {
  stopped_ = true;
  pause_.cancel();
  if (session_ != nullptr) {
    session_->stopping = true;
    session_->ctx->Cancel();
    session_->probeCtx->Cancel();
    if (session_->connection) {
      session_->connection->CancelWaits();
    }
  }
}

template <class Connections, class Clock>
Task<void> BasicListener<Connections, Clock>::Run(Callbacks callbacks) {
  while (!stopped_) {
    Session session(executor_);
    session_ = &session;
    Status status = co_await listenOnce(session, callbacks);
    session_ = nullptr;
    if (stopped_) {
      break;
    }
    callbacks.broken(status ? Error("connection closed") : status.error());
    // Pause before the next attempt
    pause_.expires_after(retryDelay_);
    co_await pause_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

template <class Connections, class Clock>
Task<Status> BasicListener<Connections, Clock>::listenOnce(Session& s, const Callbacks& callbacks) {
  // Connect
  auto opened = co_await Connections::Open(config_, *s.ctx);
  if (!opened) {
    co_return std::unexpected(opened.error());
  }
  s.connection = std::move(*opened);

  // Takes in the notifications read so far: whether any was the channel's,
  // and whether the probe came back.
  bool notified = false;
  bool probeHeard = false;
  auto take = [&] {
    for (const std::string& name : s.connection->TakeNotifications()) {
      (name == probeChannel_ ? probeHeard : notified) = true;
    }
  };

  // Listen, also on the listener's own channel, and have the probe sent
  // there from a session of its own: behind a pooler in transaction mode
  // the listening session is no longer this connection's by then, and what
  // is notified to it never comes. A probe that could not be sent says
  // nothing either way.
  for (const std::string& sql : {"LISTEN " + channel_, "LISTEN " + probeChannel_}) {
    if (Status done = co_await s.Run(sql); !done) {
      co_return done;
    }
  }
  const bool probeSent = co_await s.SendProbe(config_, probeChannel_);
  if (s.stopping) {
    co_return Status{};
  }
  take();
  callbacks.listening();
  if (std::exchange(notified, false)) {
    callbacks.notified();
  }

  // Wait for notifications, probing the connection when it stays quiet
  std::optional<typename Clock::time_point> probeDue;
  if (probeSent) {
    probeDue = Clock::now() + probeWait_;
  }
  while (true) {
    if (probeDue && (probeHeard || Clock::now() >= *probeDue)) {
      probeDue.reset();
      const auto& verdict = probeHeard ? callbacks.heard : callbacks.unheard;
      if (verdict) {
        verdict();
      }
    }
    const auto quietUntil = Clock::now() + kProbeInterval;
    const auto until = probeDue ? std::min(quietUntil, *probeDue) : quietUntil;
    auto readable = co_await s.connection->AwaitInput(until);
    if (s.stopping) {
      co_return Status{};
    }
    if (!readable) {
      co_return std::unexpected(std::move(readable.error()));
    }
    take();
    if (!*readable && Clock::now() >= quietUntil) {
      if (Status probed = co_await s.Run("SELECT 1"); !probed) {
        co_return probed;
      }
      take();
    }
    if (std::exchange(notified, false)) {
      callbacks.notified();
    }
  }
}

}  // namespace kestrova::pg
