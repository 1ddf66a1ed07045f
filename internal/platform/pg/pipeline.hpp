// A pooled connection in libpq's pipeline mode, carrying statements of
// several requests at once. Each statement is followed by its own sync point,
// so it is its own implicit transaction and its error reaches only its own
// request. Everything touching the libpq connection runs on the pipeline's
// strand: one coroutine (the reader) waits for results, reads them in order
// and hands each to its statement, while queued statements are sent beside it
// as soon as they are queued. An empty pipeline stays in pipeline mode, ready
// for the next statement, until it retires: when it went unused for a while,
// its connection outlived its lifetime, a request needs a connection for
// itself, or the pool closes. The connection then goes back to the pool as a
// plain one.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/check.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {
class Pool;
}

namespace kestrova::pg::detail {

class Connection;

// Shown by the pool's functions that hold its lock, and made only there, by
// Pool::Held, which the lock check lets only such functions call: whatever
// is the pool's to change under its lock is reached through one, so that a
// change made without the lock does not compile.
class PoolLockHeld {
 private:
  friend class kestrova::pg::Pool;
  PoolLockHeld() = default;
};

// Asio's channel traits with a spare buffer that allocates nothing until it
// is used: a signal carries at most one wake-up, which the channel keeps
// beside that buffer, so making a signal per statement costs no allocation.
template <typename... Signatures>
struct SignalTraits : boost::asio::experimental::channel_traits<Signatures...> {
  template <typename... NewSignatures>
  struct rebind {
    using other = SignalTraits<NewSignatures...>;
  };
  template <typename Element>
  struct container {
    using type = std::list<Element>;
  };
};

// One statement on its way through a pipeline. The statement and its
// parameters are its own: the sender reads them while it is kSending, and
// the request takes the parameters back once it is answered.
struct PipelinedStatement {
  // Under the pool's lock; every change goes through Become.
  enum class State {
    kQueued,            // on a pipeline's queue; the request may still leave it
    kSending,           // taken by the sender
    kSendingAbandoned,  // the request went away while it was being sent
    kSent,              // in flight; the request waits for its result
    kAbandoned,         // in flight; the request was answered "context canceled"
    kAnswered,          // result holds the outcome; the request is woken
    kUnsent,            // failed with its connection before it was sent
    kDropped,           // out of the pipeline, the request gone: nothing to answer
  };
  static constexpr bool CanBecome(State from, State to) {
    switch (from) {
      case State::kQueued:
        return to == State::kSending || to == State::kUnsent || to == State::kDropped;
      case State::kSending:
        return to == State::kSent || to == State::kSendingAbandoned;
      case State::kSendingAbandoned:
        return to == State::kAbandoned;
      case State::kSent:
        return to == State::kAnswered || to == State::kAbandoned;
      case State::kAbandoned:
        return to == State::kDropped;
      case State::kAnswered:
      case State::kUnsent:
      case State::kDropped:
        return false;
    }
    return false;
  }
  using Signal = boost::asio::experimental::basic_concurrent_channel<
      boost::asio::any_io_executor, SignalTraits<>, void(boost::system::error_code)>;

  // signal: the waiting request's, on its thread, while it waits.
  PipelinedStatement(const Statement& statement, Params&& parameters, Signal* waiting)
      : stmt(statement), params(std::move(parameters)), signal_(waiting) {}
  PipelinedStatement(const PipelinedStatement&) = delete;
  PipelinedStatement& operator=(const PipelinedStatement&) = delete;
  ~PipelinedStatement();

  // What the statement's request and its pipeline share, under the pool's
  // lock, reached only through its witness.
  State state(const PoolLockHeld&) const { return state_; }
  void Become(State next, const PoolLockHeld&) {
    KESTROVA_ASSERT(CanBecome(state_, next), "illegal change of a pipelined statement's state");
    state_ = next;
  }
  void Wake(const PoolLockHeld&) {
    if (signal_ != nullptr) {
      signal_->try_send(boost::system::error_code{});
    }
  }
  Result<std::shared_ptr<pg_result>>& result(const PoolLockHeld&) { return result_; }
  // Cleared once the request no longer waits.
  void Detach(const PoolLockHeld&) { signal_ = nullptr; }

  const Statement stmt;  // its texts are the program's own constants
  Params params;

  // The pipeline's own, on its strand: what is still to come before the sync
  // point (a first-use prepare's results, the statement's), and what came.
  // The last result is freed with the statement: a successful result shares
  // the statement's ownership, which saves it an allocation of its own.
  enum class Reading { kPrepare, kStatement, kSync };
  Reading reading = Reading::kStatement;
  // Of a prepared statement, read after the request may be gone: the
  // connection's own copy, which outlives the pipeline's use of it.
  std::string_view name;
  std::optional<Error> error;
  pg_result* last = nullptr;

 private:
  State state_ = State::kQueued;
  Result<std::shared_ptr<pg_result>> result_{std::shared_ptr<pg_result>()};
  // The waiting request's own, on its thread, while it waits: a statement
  // that outlives its request (its result still to be read) holds nothing
  // of another thread's I/O context.
  Signal* signal_ = nullptr;
};

class Pipeline;

// What a pipeline asks of the pool that lent it its connection. The pool's
// lock is taken inside each call, never by the pipeline.
class PipelineHost {
 public:
  enum class Turn {
    kSend,      // batch holds statements to send
    kNone,      // nothing queued
    kRetiring,  // nothing queued, and the pipeline takes no more
    kOver,      // the pipeline has left the pool's list
  };
  // Moves what is queued into batch, each statement now kSending.
  virtual Turn TakeQueued(Pipeline& pipeline,
                          std::vector<std::shared_ptr<PipelinedStatement>>& batch) = 0;
  // The batch has gone out: each statement is kSent, and a request that went
  // away meanwhile is answered now.
  virtual void MarkSent(const std::vector<std::shared_ptr<PipelinedStatement>>& batch) = 0;
  // The statement's sync point came: its request gets its outcome. broken:
  // the connection is unfit for more, and the pipeline retires.
  virtual void Answer(Pipeline& pipeline, const std::shared_ptr<PipelinedStatement>& statement,
                      bool broken) = 0;
  // The connection failed: the pipeline leaves the list; every statement it
  // carries, queued or in flight, is answered error (queued ones kUnsent).
  virtual void FailAll(Pipeline& pipeline,
                       std::deque<std::shared_ptr<PipelinedStatement>>& inflight,
                       const Error& error) = 0;
  // With nothing in flight: leaves the list when nothing is queued and the
  // pipeline retires (or broken); true when it left.
  virtual bool Leave(Pipeline& pipeline, bool broken) = 0;
  // The periodic look: false when the pipeline retires (or already did).
  virtual bool StillWanted(Pipeline& pipeline, const Connection& conn) = 0;
  // Takes the connection back once the pipeline is over.
  virtual void GiveBack(std::unique_ptr<Connection> conn) = 0;

 protected:
  ~PipelineHost() = default;
};

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  // Changed under the pool's lock, through Become; the last change, to
  // kReleased, is the strand's once the pipeline is off the list.
  enum class Life {
    kActive,    // on the pool's list, taking statements
    kRetiring,  // on the list, taking no more: drains what it carries
    kOffList,   // drained and off the list; its connection leaves pipeline mode
    kFailed,    // its connection failed: off the list, every statement answered
    kReleased,  // its connection went back to the pool
  };
  static constexpr bool CanBecome(Life from, Life to) {
    switch (from) {
      case Life::kActive:
        return to == Life::kRetiring || to == Life::kOffList || to == Life::kFailed;
      case Life::kRetiring:
        return to == Life::kOffList || to == Life::kFailed;
      case Life::kOffList:
      case Life::kFailed:
        return to == Life::kReleased;
      case Life::kReleased:
        return false;
    }
    return false;
  }

  // The pool's bookkeeping of the pipeline, under the pool's lock (reached
  // through its witness); the pipeline itself never touches it.
  struct Booking {
    std::deque<std::shared_ptr<PipelinedStatement>> queue;
    int outstanding = 0;  // queued or in flight, abandoned ones included
    int slow = 0;         // slow statements among them
    bool used = false;    // took a statement since the last look
    bool poked = false;   // a send is posted to the strand
  };

  // Takes over an idle connection, which must be bound to executor.
  Pipeline(std::unique_ptr<Connection> conn, std::shared_ptr<PipelineHost> host,
           const boost::asio::any_io_executor& executor);

  // Starts the reader, which puts the connection in pipeline mode and sends
  // the first statement, which must already be queued.
  void Start();
  // Makes the pipeline send what is queued (or look at retiring) soon.
  void Poke();

  boost::asio::any_io_executor Executor() const { return executor_; }
  // Read anywhere; on the strand it sees the strand's own changes.
  Life life() const { return life_.load(std::memory_order_relaxed); }
  void Become(Life next) {
    KESTROVA_ASSERT(CanBecome(life(), next), "illegal change of a pipeline's life");
    life_.store(next, std::memory_order_relaxed);
  }

  Booking& booking(const PoolLockHeld&) { return booking_; }
  const Booking& booking(const PoolLockHeld&) const { return booking_; }

 private:
  Booking booking_;
  Task<void> Drive(std::shared_ptr<Pipeline> self);
  Task<void> Linger(std::shared_ptr<Pipeline> self);
  void SendQueued();
  void Flush();
  void WakeReader();
  bool Send(PipelinedStatement& s);
  Status Dispatch();
  void Fail(const Error& error);

  std::unique_ptr<Connection> conn_;
  std::shared_ptr<PipelineHost> host_;
  boost::asio::any_io_executor executor_;
  // Over the I/O context's own executor type: a strand over the type-erased
  // one allocates on every hand-over.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer lingerTimer_;  // the strand's
  std::atomic<Life> life_{Life::kActive};
  // The strand's: statements in send order, and the errors of prepares that
  // failed while statements using them were already on their way.
  std::deque<std::shared_ptr<PipelinedStatement>> inflight_;
  std::unordered_map<std::string, Error, NameHash, std::equal_to<>> failedPrepares_;
  std::vector<std::shared_ptr<PipelinedStatement>> sending_;  // the batch being sent
  bool writing_ = false;  // the strand's: a wait for room to write is pending
  const bool tcp_;        // the connection's socket is TCP
};

}  // namespace kestrova::pg::detail
