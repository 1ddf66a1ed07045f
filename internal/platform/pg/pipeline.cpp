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

namespace kestrova::pg::detail {

namespace asio = boost::asio;

namespace {
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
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

Pipeline::Pipeline(std::unique_ptr<Connection> conn, std::shared_ptr<PipelineHost> host,
                   const asio::any_io_executor& executor)
    : conn_(std::move(conn)),
      host_(std::move(host)),
      executor_(executor),
      strand_(asio::make_strand(IoContextOf(executor))),
      lingerTimer_(strand_),
      tcp_(IsTcp(PQsocket(conn_->Native()))) {}

// Each coroutine holds the pipeline from the moment it is made: it first
// runs later, on the strand, when the pool may already have let go of it.
void Pipeline::Start() {
  asio::co_spawn(strand_, Drive(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, Linger(shared_from_this()), asio::detached);
}

Task<void> Pipeline::Linger([[maybe_unused]] std::shared_ptr<Pipeline> self) {
  do {
    lingerTimer_.expires_after(kLingerPeriod);
    co_await lingerTimer_.async_wait(kUseTuple);
    // Off the list (a change the strand made itself), the connection may
    // already be gone.
  } while (life() != Life::kOffList && life() != Life::kFailed && life() != Life::kReleased &&
           host_->StillWanted(*this, *conn_));
}

void Pipeline::Poke() {
  asio::post(strand_, [self = shared_from_this()] { self->SendQueued(); });
}

// Ends the reader's wait, so that it looks at a failure or at retiring.
void Pipeline::WakeReader() {
  conn_->CancelWaits();
}

void Pipeline::SendQueued() {
  // A send posted before the reader put the connection in pipeline mode
  // (the pipeline is on the pool's list, and can be poked, a moment before
  // it starts) leaves the queue to the reader's own first send.
  if (conn_ && PQpipelineStatus(conn_->Native()) == PQ_PIPELINE_OFF) {
    return;
  }
  std::vector<std::shared_ptr<PipelinedStatement>>& batch = sending_;
  switch (host_->TakeQueued(*this, batch)) {
    case PipelineHost::Turn::kSend:
      break;
    case PipelineHost::Turn::kRetiring:
      if (inflight_.empty()) {
        WakeReader();
      }
      return;
    case PipelineHost::Turn::kNone:
    case PipelineHost::Turn::kOver:
      return;
  }
  // libpq sends each statement's sync point at once; corked, the batch
  // reaches the server in one segment, read with one wake-up.
  int fd = PQsocket(conn_->Native());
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
  host_->MarkSent(batch);
  batch.clear();
  if (!sent) {
    Fail(conn_->Failure());
    return;
  }
  Flush();
}

void Pipeline::Flush() {
  int pending = PQflush(conn_->Native());
  if (pending < 0) {
    Fail(conn_->Failure());
  } else if (pending == 1 && !writing_) {
    // The rest goes once the socket takes more.
    writing_ = true;
    conn_->Socket().async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
          self->writing_ = false;
          const Life life = self->life();
          if (!ec && (life == Life::kActive || life == Life::kRetiring)) {
            self->Flush();
          }
        }));
  }
}

// The reader: waits for results and hands them out, and for the end. The
// sending happens beside it, on the same strand, whenever statements are
// queued, so that neither waits for the other.
Task<void> Pipeline::Drive([[maybe_unused]] std::shared_ptr<Pipeline> self) {
  pg_conn* pq = conn_->Native();
  if (PQenterPipelineMode(pq) != 1) {
    Fail(conn_->Failure());
  } else {
    SendQueued();
  }
  auto& socket = conn_->Socket();
  while (life() != Life::kFailed) {
    // The in-flight list is the strand's own: only with nothing in flight
    // can the pipeline be drained, and only then is the pool asked. It
    // leaves under the same lock that hands out statements, so none can be
    // queued behind this. An active pipeline on a sound connection stays
    // without asking: whoever has it retire pokes it, which ends the wait
    // below, and the loop comes back here.
    if (inflight_.empty() && (life() == Life::kRetiring || conn_->Broken()) &&
        host_->Leave(*this, conn_->Broken())) {
      break;
    }
    // An empty pipeline waits here too, and so sees at once the server
    // ending its session.
    auto [ec] = co_await socket.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
    if (life() == Life::kFailed) {
      break;
    }
    // Unasked-for input while nothing is in flight is, in practice, the
    // message of a terminated session; the end of the stream behind it
    // needs a second read, as no further wake-up comes for it.
    if (!ec && inflight_.empty() && PQconsumeInput(pq) == 0) {
      Fail(conn_->Failure());
      break;
    }
    // After a wake-up by the sender the read is still made: input that
    // came meanwhile gives no second wake-up.
    if (PQconsumeInput(pq) == 0 || PQstatus(pq) != CONNECTION_OK) {
      Fail(conn_->Failure());
      break;
    }
    if (auto s = Dispatch(); !s) {
      Fail(s.error());
    }
  }
  if (life() != Life::kFailed && PQexitPipelineMode(pq) != 1) {
    conn_->MarkBroken();
  }
  lingerTimer_.cancel();
  WakeReader();  // and a write wait still pending, before the socket goes
  Become(Life::kReleased);
  host_->GiveBack(std::move(conn_));
}

bool Pipeline::Send(PipelinedStatement& s) {
  // Texts holding a NUL never come here: they need a statement's parameter
  // types first, and run on a connection of their own.
  ParamValues values(s.params);
  bool preparing = false;
  bool sent = conn_->SendStatement(s.stmt, values, preparing, s.name);
  // A first-use prepare goes in the statement's own sync segment.
  s.reading =
      preparing ? PipelinedStatement::Reading::kPrepare : PipelinedStatement::Reading::kStatement;
  if (preparing) {
    if (auto failed = failedPrepares_.find(s.name); failed != failedPrepares_.end()) {
      failedPrepares_.erase(failed);
    }
  }
  return sent && PQpipelineSync(conn_->Native()) == 1;
}

Status Pipeline::Dispatch() {
  using Reading = PipelinedStatement::Reading;
  pg_conn* pq = conn_->Native();
  while (!inflight_.empty() && PQisBusy(pq) == 0) {
    if (PQstatus(pq) != CONNECTION_OK) {
      return std::unexpected(conn_->Failure());
    }
    PipelinedStatement& s = *inflight_.front();
    pg_result* raw = PQgetResult(pq);
    if (raw == nullptr) {
      // The end of one command's results; the sync point comes after the last.
      if (s.reading == Reading::kSync) {
        // Seen behind a pooler whose server went away mid-answer: nothing
        // read from here on can be matched to its statement, which counts
        // as the connection lost.
        return std::unexpected(LostError(Error("pipeline out of step with the server")));
      }
      s.reading = s.reading == Reading::kPrepare ? Reading::kStatement : Reading::kSync;
      continue;
    }
    switch (KindOf(raw)) {
      case ResultKind::kSync:
        PQclear(raw);
        host_->Answer(*this, inflight_.front(), conn_->Broken());
        inflight_.pop_front();
        break;
      case ResultKind::kSkipped:
        // Skipped after the segment's first error, which is the one reported.
        PQclear(raw);
        break;
      case ResultKind::kError: {
        Error error = ResultError(raw);
        PQclear(raw);
        std::string_view code = SqlState(error);
        const std::string_view name = s.name;
        if (s.reading == Reading::kPrepare) {
          // The next use prepares it afresh; those already sent behind it
          // fail with this error rather than with its absence.
          conn_->ForgetPrepared(name);
          failedPrepares_.insert_or_assign(std::string(name), error);
        } else if (auto failed = failedPrepares_.find(name);
                   code == "26000" && failed != failedPrepares_.end()) {
          error = failed->second;
        } else if (code == "26000" || code == "0A000") {
          // A lost or outdated prepared statement cannot be prepared again
          // while others may be using its name: the connection retires.
          conn_->MarkBroken();
        }
        if (!s.error) {
          s.error = std::move(error);
        }
        break;
      }
      case ResultKind::kCopy:
        PQclear(raw);
        return std::unexpected(CopyRefusedError());
      case ResultKind::kOutcome:
        PQclear(s.last);
        s.last = raw;
    }
  }
  return {};
}

// The connection is unfit for more: every statement is answered its error.
void Pipeline::Fail(const Error& error) {
  conn_->MarkBroken();
  host_->FailAll(*this, inflight_, error);
  WakeReader();
}

}  // namespace kestrova::pg::detail
