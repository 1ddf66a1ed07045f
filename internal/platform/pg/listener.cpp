#include "internal/platform/pg/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <random>
#include <utility>

#include "internal/platform/context.hpp"
#include "internal/platform/pg/connection.hpp"

namespace kestrova::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// An idle connection is probed this often, so that one the network dropped
// without a word is noticed and opened again.
constexpr auto kProbeInterval = std::chrono::seconds(15);
// How long a statement (LISTEN, the probes) may take before the connection
// counts as broken.
constexpr auto kStatementTimeout = std::chrono::seconds(10);

std::string ProbeChannel(const std::string& channel) {
  std::random_device random;
  constexpr char kHex[] = "0123456789abcdef";
  std::string name = channel + "_probe_";
  for (int i = 0; i < 8; ++i) {
    name.push_back(kHex[random() % 16]);
  }
  return name;
}

}  // namespace

// One connection listened on, opened as the pool opens its own (hosts
// resolved with Asio, one after another, under connect_timeout). Its
// statements run on the connection's own engine.
struct Listener::Session {
  explicit Session(const asio::any_io_executor& executor)
      : deadline(executor), ctx(Context::Background()) {}

  // Runs sql, with kStatementTimeout for it: past that the session ends.
  Task<Status> Run(const std::string& sql) {
    deadline.expires_after(kStatementTimeout);
    deadline.async_wait([ctx = ctx](boost::system::error_code ec) {
      if (!ec) {
        ctx->Cancel();
      }
    });
    auto result = co_await connection->Execute(*ctx, Statement{.name = "", .text = sql}, Params{});
    deadline.cancel();
    if (!result) {
      co_return std::unexpected(std::move(result.error()));
    }
    co_return Status{};
  }

  std::unique_ptr<detail::Connection> connection;
  asio::steady_timer deadline;
  ContextPtr ctx;  // cancelled by Stop, which also ends an opening in progress
  bool stopping = false;
};

Listener::Listener(asio::any_io_executor executor, PoolConfig config, std::string channel,
                   std::chrono::milliseconds retryDelay, std::chrono::milliseconds probeWait)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      channel_(std::move(channel)),
      retryDelay_(retryDelay),
      probeWait_(probeWait),
      probeChannel_(ProbeChannel(channel_)),
      pause_(executor_) {}

Listener::~Listener() = default;

void Listener::Stop() {
  stopped_ = true;
  pause_.cancel();
  if (session_ != nullptr) {
    session_->stopping = true;
    session_->ctx->Cancel();
    if (session_->connection) {
      session_->connection->CancelWaits();
    }
  }
}

Task<void> Listener::Run(Callbacks callbacks) {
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
    co_await pause_.async_wait(nothrow);
  }
}

Task<Status> Listener::listenOnce(Session& s, const Callbacks& callbacks) {
  // Connect
  auto opened = co_await detail::Connection::Open(config_, *s.ctx);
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
  // is notified to it never comes.
  for (const std::string& sql : {"LISTEN " + channel_, "LISTEN " + probeChannel_}) {
    if (Status done = co_await s.Run(sql); !done) {
      co_return done;
    }
  }
  if (auto sender = co_await detail::Connection::Open(config_, *s.ctx); sender) {
    co_await (*sender)->Execute(*s.ctx, Statement{.name = "", .text = "NOTIFY " + probeChannel_},
                                Params{});
  }
  take();
  callbacks.listening();
  if (std::exchange(notified, false)) {
    callbacks.notified();
  }

  // Wait for notifications, probing the connection when it stays quiet
  std::optional<Clock::time_point> probeDue = Clock::now() + probeWait_;
  while (true) {
    auto until = Clock::now() + kProbeInterval;
    if (probeDue && !probeHeard) {
      until = std::min(until, *probeDue);
    }
    auto readable = co_await s.connection->AwaitInput(until);
    if (s.stopping) {
      co_return Status{};
    }
    if (!readable) {
      co_return std::unexpected(std::move(readable.error()));
    }
    take();
    if (probeDue && (probeHeard || Clock::now() >= *probeDue)) {
      if (!probeHeard && callbacks.unheard) {
        callbacks.unheard();
      }
      probeDue.reset();
    }
    if (!*readable && Clock::now() >= until && !probeDue) {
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
