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
#include <unordered_map>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/pg/dbtx.hpp"
#include "internal/platform/task.hpp"

namespace kestrova::pg {
class Pool;
}

namespace kestrova::pg::detail {

class Connection;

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

// One statement on its way through a pipeline. state, abandoned, result and
// signal are guarded by the pool's lock; the statement and the parameters
// belong to the waiting request and are read only before it is woken.
struct PipelinedStatement {
  enum class State { kQueued, kSending, kSent, kDone };
  using Signal = boost::asio::experimental::basic_concurrent_channel<
      boost::asio::any_io_executor, SignalTraits<>, void(boost::system::error_code)>;

  PipelinedStatement(const Statement& statement, const Params& parameters)
      : stmt(statement), params(parameters), slow(statement.slow) {}
  PipelinedStatement(const PipelinedStatement&) = delete;
  PipelinedStatement& operator=(const PipelinedStatement&) = delete;
  ~PipelinedStatement();
  // Under the pool's lock.
  void Wake() {
    if (signal != nullptr) {
      signal->try_send(boost::system::error_code{});
    }
  }

  const Statement& stmt;
  const Params& params;
  const bool slow;
  State state = State::kQueued;
  bool abandoned = false;  // the request went away
  bool unsent = false;     // failed with its connection before being sent
  Result<std::shared_ptr<pg_result>> result{std::shared_ptr<pg_result>()};
  // The waiting request's own, on its thread, while it waits: a statement
  // that outlives its request (its result still to be read) holds nothing
  // of another thread's I/O context.
  Signal* signal = nullptr;

  // The pipeline's own: commands whose results are still to come before the
  // sync point (a first-use prepare and the statement), and what they gave.
  // The last result is freed with the statement: a successful result shares
  // the statement's ownership, which saves it an allocation of its own.
  int commands = 0;
  bool preparing = false;
  std::string name;  // of a prepared statement
  std::optional<Error> error;
  pg_result* last = nullptr;
};

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  // Takes over an idle connection, which must be bound to executor.
  Pipeline(std::unique_ptr<Connection> conn, std::shared_ptr<Pool> pool,
           const boost::asio::any_io_executor& executor);

  // Starts the reader, which puts the connection in pipeline mode and sends
  // the first statement, which must already be queued.
  void Start();
  // Makes the pipeline send what is queued (or look at retiring) soon.
  void Poke();

  boost::asio::any_io_executor Executor() const { return executor_; }

  // Guarded by the pool's lock.
  std::deque<std::shared_ptr<PipelinedStatement>> queue;
  int outstanding = 0;    // queued or in flight, abandoned ones included
  int slow = 0;           // slow statements among them
  bool retiring = false;  // takes no more statements, leaves once empty
  bool left = false;      // out of the pool's list
  bool used = false;      // took a statement since the last look
  bool poked = false;

 private:
  Task<void> Drive();
  Task<void> Linger();
  void SendQueued();
  void Flush();
  void WakeReader();
  bool Send(PipelinedStatement& s);
  Status Dispatch();
  void Complete(const std::shared_ptr<PipelinedStatement>& s);
  void Fail(const Error& error);

  std::unique_ptr<Connection> conn_;
  std::shared_ptr<Pool> pool_;
  boost::asio::any_io_executor executor_;
  // Over the I/O context's own executor type: a strand over the type-erased
  // one allocates on every hand-over.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer lingerTimer_;  // the strand's
  // The strand's: statements in send order, and the errors of prepares that
  // failed while statements using them were already on their way.
  std::deque<std::shared_ptr<PipelinedStatement>> inflight_;
  std::unordered_map<std::string, Error> failedPrepares_;
  std::vector<std::shared_ptr<PipelinedStatement>> sending_;  // the batch being sent
  std::optional<Error> failure_;                              // ends the pipeline
  bool writing_ = false;                                      // a wait for room to write is pending
  const bool tcp_;                                            // the connection's socket is TCP
};

}  // namespace kestrova::pg::detail
