#include "internal/platform/pg/pipeline.hpp"

#include <libpq-fe.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/param_values.hpp"
#include "internal/platform/pg/pool.hpp"

namespace kestrova::pg::detail {

namespace asio = boost::asio;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
using State = PipelinedStatement::State;
// How often an empty pipeline looks whether it is still wanted: one that
// took no statement for a whole period retires.
constexpr auto kLingerPeriod = std::chrono::milliseconds(100);

// The pool runs on I/O contexts only, each connection on one of them.
asio::io_context& IoContextOf(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

// Whether the socket is TCP, whose sends can be held back and sent as one.
bool IsTcp(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
         (domain == AF_INET || domain == AF_INET6);
}

// While corked, the kernel keeps what is written for one segment, and
// sends it when uncorked.
void Cork(int fd, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}
}  // namespace

PipelinedStatement::~PipelinedStatement() {
  PQclear(last);
}

Pipeline::Pipeline(std::unique_ptr<Connection> conn, std::shared_ptr<Pool> pool,
                   const asio::any_io_executor& executor)
    : conn_(std::move(conn)),
      pool_(std::move(pool)),
      executor_(executor),
      strand_(asio::make_strand(IoContextOf(executor))),
      lingerTimer_(strand_),
      tcp_(IsTcp(PQsocket(conn_->conn_))) {}

void Pipeline::Start() {
  asio::co_spawn(strand_, Drive(), asio::detached);
  asio::co_spawn(strand_, Linger(), asio::detached);
}

Task<void> Pipeline::Linger() {
  auto self = shared_from_this();
  while (true) {
    lingerTimer_.expires_after(kLingerPeriod);
    co_await lingerTimer_.async_wait(kUseTuple);
    std::lock_guard lock(pool_->mutex_);
    if (left || retiring) {
      co_return;
    }
    if ((outstanding == 0 && !used) || pool_->Expired(*conn_)) {
      retiring = true;
      Poke();
      co_return;
    }
    used = false;
  }
}

void Pipeline::Poke() {
  asio::post(strand_, [self = shared_from_this()] { self->SendQueued(); });
}

// Ends the reader's wait, so that it looks at a failure or at retiring.
void Pipeline::WakeReader() {
  boost::system::error_code ignored;
  conn_->socket_.cancel(ignored);
}

void Pipeline::SendQueued() {
  if (!conn_ || failure_) {
    return;  // the pipeline is gone or going
  }
  std::vector<std::shared_ptr<PipelinedStatement>>& batch = sending_;
  {
    std::lock_guard lock(pool_->mutex_);
    poked = false;
    for (auto& s : queue) {
      s->state = State::kSending;
      batch.push_back(std::move(s));
    }
    queue.clear();
    if (batch.empty()) {
      if (inflight_.empty() && retiring) {
        WakeReader();
      }
      return;
    }
  }
  // libpq sends each statement's sync point at once; corked, the batch
  // reaches the server in one segment, read with one wake-up.
  int fd = PQsocket(conn_->conn_);
  bool cork = tcp_ && batch.size() > 1;
  if (cork) {
    Cork(fd, true);
  }
  bool sent = true;
  for (auto& s : batch) {
    sent = sent && Send(*s);
    inflight_.push_back(s);
  }
  if (cork) {
    Cork(fd, false);
  }
  {
    // A request that went away while its statement was being sent is
    // answered now; its result is read and dropped when it comes.
    std::lock_guard lock(pool_->mutex_);
    for (auto& s : batch) {
      s->state = State::kSent;
      if (s->abandoned) {
        s->Wake();
      }
    }
  }
  batch.clear();
  if (!sent) {
    failure_ = ConnectionError(conn_->conn_);
    WakeReader();
    return;
  }
  Flush();
}

void Pipeline::Flush() {
  int pending = PQflush(conn_->conn_);
  if (pending < 0) {
    failure_ = ConnectionError(conn_->conn_);
    WakeReader();
  } else if (pending == 1 && !writing_) {
    // The rest goes once the socket takes more.
    writing_ = true;
    conn_->socket_.async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
          self->writing_ = false;
          if (!ec && self->conn_ && !self->failure_) {
            self->Flush();
          }
        }));
  }
}

// The reader: waits for results and hands them out, and for the end. The
// sending happens beside it, on the same strand, whenever statements are
// queued, so that neither waits for the other.
Task<void> Pipeline::Drive() {
  auto self = shared_from_this();
  pg_conn* pq = conn_->conn_;
  if (PQenterPipelineMode(pq) != 1) {
    failure_ = ConnectionError(pq);
  } else {
    SendQueued();
  }
  auto& socket = conn_->socket_;
  while (!failure_) {
    // The in-flight list is the strand's own: only with nothing in flight
    // can the pipeline be drained, and only then is the pool's lock needed.
    if (inflight_.empty()) {
      std::lock_guard lock(pool_->mutex_);
      if (queue.empty() && inflight_.empty() && (retiring || conn_->broken_)) {
        // Drained: the connection leaves the pipeline under the same lock
        // that hands out statements, so none can be queued behind this.
        pool_->RemovePipeline(*this);
        break;
      }
    }
    // An empty pipeline waits here too, and so sees at once the server
    // ending its session.
    auto [ec] = co_await socket.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
    if (failure_) {
      break;
    }
    // Unasked-for input while nothing is in flight is, in practice, the
    // message of a terminated session; the end of the stream behind it
    // needs a second read, as no further wake-up comes for it.
    if (!ec && inflight_.empty() && PQconsumeInput(pq) == 0) {
      failure_ = ConnectionError(pq);
      break;
    }
    // After a wake-up by the sender the read is still made: input that
    // came meanwhile gives no second wake-up.
    if (PQconsumeInput(pq) == 0 || PQstatus(pq) != CONNECTION_OK) {
      failure_ = ConnectionError(pq);
      break;
    }
    if (auto s = Dispatch(); !s) {
      failure_ = s.error();
    }
  }
  if (failure_) {
    Fail(*failure_);
  } else if (PQexitPipelineMode(pq) != 1) {
    conn_->broken_ = true;
  }
  lingerTimer_.cancel();
  WakeReader();  // and a write wait still pending, before the socket goes
  pool_->Release(std::move(conn_));
}

bool Pipeline::Send(PipelinedStatement& s) {
  pg_conn* pq = conn_->conn_;
  // Texts holding a NUL never come here: they need a statement's parameter
  // types first, and run on a connection of their own.
  ParamValues values(s.params);
  s.commands = 1;
  bool sent = false;
  if (s.stmt.name.empty()) {
    std::string text(s.stmt.text);
    sent = PQsendQueryParams(pq, text.c_str(), values.count(), nullptr, values.values(), nullptr,
                             nullptr, 0) == 1;
  } else {
    s.name = s.stmt.name;
    auto name = conn_->prepared_.find(s.stmt.name);
    if (name == conn_->prepared_.end()) {
      // Prepared on first use, in the statement's own sync segment.
      name = conn_->prepared_.emplace(s.stmt.name).first;
      failedPrepares_.erase(s.name);
      s.preparing = true;
      s.commands = 2;
      std::string text(s.stmt.text);
      if (PQsendPrepare(pq, name->c_str(), text.c_str(), 0, nullptr) != 1) {
        return false;
      }
    }
    sent = PQsendQueryPrepared(pq, name->c_str(), values.count(), values.values(), nullptr, nullptr,
                               0) == 1;
  }
  return sent && PQpipelineSync(pq) == 1;
}

Status Pipeline::Dispatch() {
  pg_conn* pq = conn_->conn_;
  while (!inflight_.empty() && PQisBusy(pq) == 0) {
    if (PQstatus(pq) != CONNECTION_OK) {
      return std::unexpected(ConnectionError(pq));
    }
    PipelinedStatement& s = *inflight_.front();
    pg_result* raw = PQgetResult(pq);
    if (raw == nullptr) {
      // The end of one command's results; the sync point comes after the last.
      if (s.commands == 0) {
        return std::unexpected(Error("pipeline out of step with the server"));
      }
      --s.commands;
      continue;
    }
    switch (PQresultStatus(raw)) {
      case PGRES_PIPELINE_SYNC:
        PQclear(raw);
        Complete(inflight_.front());
        inflight_.pop_front();
        break;
      case PGRES_PIPELINE_ABORTED:
        // Skipped after the segment's first error, which is the one reported.
        PQclear(raw);
        break;
      case PGRES_FATAL_ERROR:
      case PGRES_BAD_RESPONSE: {
        Error error = ResultError(raw);
        PQclear(raw);
        std::string_view code = SqlState(error);
        if (s.preparing && s.commands == 2) {
          // The next use prepares it afresh; those already sent behind it
          // fail with this error rather than with its absence.
          conn_->prepared_.erase(conn_->prepared_.find(s.name));
          failedPrepares_.insert_or_assign(s.name, error);
        } else if (auto failed = failedPrepares_.find(s.name);
                   code == "26000" && failed != failedPrepares_.end()) {
          error = failed->second;
        } else if (code == "26000" || code == "0A000") {
          // A lost or outdated prepared statement cannot be prepared again
          // while others may be using its name: the connection retires.
          conn_->broken_ = true;
        }
        if (!s.error) {
          s.error = std::move(error);
        }
        break;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(raw);
        return std::unexpected(Error("COPY is not supported by the pool"));
      default:
        PQclear(s.last);
        s.last = raw;
    }
  }
  return {};
}

// Every statement's outcome passes through here or through Fail: ok, error,
// or dropped because its request went away.
void Pipeline::Complete(const std::shared_ptr<PipelinedStatement>& s) {
  std::unique_lock lock(pool_->mutex_);
  --outstanding;
  slow -= s->slow ? 1 : 0;
  retiring = retiring || conn_->broken_;
  s->state = State::kDone;
  bool wake = !s->abandoned;
  if (wake) {
    // Until the request takes it, the result holds the statement that holds
    // it; the request takes it, or drops it when it never resumes.
    s->result = s->error ? Result<std::shared_ptr<pg_result>>(std::unexpected(*s->error))
                : s->last
                    ? Result<std::shared_ptr<pg_result>>(std::shared_ptr<pg_result>(s, s->last))
                    : Result<std::shared_ptr<pg_result>>(std::shared_ptr<pg_result>());
  }
  if (wake) {
    s->Wake();
  }
  pool_->CapacityFreed(lock);
}

void Pipeline::Fail(const Error& error) {
  conn_->broken_ = true;
  {
    std::lock_guard lock(pool_->mutex_);
    pool_->RemovePipeline(*this);
    retiring = true;
    // Statements still queued never reached the server: their requests try
    // another connection.
    for (auto& s : queue) {
      s->unsent = true;
      inflight_.push_back(std::move(s));
    }
    queue.clear();
    for (auto& s : inflight_) {
      --outstanding;
      slow -= s->slow ? 1 : 0;
      s->state = State::kDone;
      if (!s->abandoned) {
        s->result = std::unexpected(error);
        s->Wake();
      }
    }
    inflight_.clear();
  }
}

}  // namespace kestrova::pg::detail
