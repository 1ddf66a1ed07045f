// The instance's mail sender: it claims due messages of the outbox table
// (FOR UPDATE SKIP LOCKED, so every instance's sender shares the work),
// hands each to the transport on a thread of its own, never an I/O thread,
// and records what became of it. Woken in process once a transaction that
// wrote messages committed, and by a timer for messages written elsewhere and
// for retries that came due.
//
// Delivery is at least once: a message the relay accepted just before this
// process died, and before its row said so, is sent again once its claim ran
// out, with the same Message-ID.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/database/db.hpp"
#include "internal/platform/mail/address.hpp"
#include "internal/platform/mail/message.hpp"
#include "internal/platform/mail/transport.hpp"
#include "internal/platform/task.hpp"
#include "internal/service/outbox_waker.hpp"

namespace kestrova::service {

struct OutboxSenderOptions {
  mail::Mailbox from;
  // The longest a message written by another instance, or one whose retry
  // came due, waits to be claimed.
  std::chrono::milliseconds pollInterval{2000};
  std::int32_t batch = 16;  // messages claimed at once
  // How long a claim keeps other senders off its messages; more than a
  // batch takes to send at the transport's time-outs.
  std::chrono::seconds lease{300};
};

// What to do with a message after an attempt.
struct AttemptVerdict {
  enum class Kind { Sent, RetryLater, GiveUp };
  Kind kind = Kind::RetryLater;
  std::chrono::seconds delay{0};  // for RetryLater
};

// The pause before the next try after failedBefore earlier failures and this
// one: 5 s, doubled each time, at most 10 minutes.
std::chrono::seconds RetryDelay(std::int32_t failedBefore);

// Sent when accepted; given up on a permanent refusal, or when the next try
// would come more than 24 hours after the message was written; else tried
// again after RetryDelay.
AttemptVerdict JudgeAttempt(mail::Outcome outcome, std::int32_t failedBefore, double ageSeconds);

// The Message-ID of an outbox row: made from its id and the time it was
// written, so that it stays the same for every resend and differs across
// databases that reuse ids.
std::string OutboxMessageID(std::int64_t id, std::int64_t createdMicros,
                            std::string_view senderDomain);

class OutboxSender final : public OutboxWaker {
 public:
  // The sender's work on the database runs on home (one thread); the
  // transport's on a thread of the sender's own.
  OutboxSender(boost::asio::io_context& home, database::Queries& queries,
               mail::Transport& transport, OutboxSenderOptions options);
  ~OutboxSender() override;
  OutboxSender(const OutboxSender&) = delete;
  OutboxSender& operator=(const OutboxSender&) = delete;

  // Any thread; never sends on the caller's thread.
  void Wake() noexcept override;
  // Claims and sends until Stop. On home.
  Task<void> Run();
  // Ends Run after the message being sent, if any. Any thread.
  void Stop();

 private:
  struct Signals;
  // Claims and sends batches until fewer than a batch were due.
  Task<void> Drain();
  Task<mail::SendResult> Send(const database::OutboxMessage& message);
  // untried: the message was not handed to the transport (the one before
  // it could not reach it), so no failed attempt is counted.
  Task<void> Record(const database::OutboxMessage& message, const mail::SendResult& result,
                    bool untried = false);
  Task<void> RefreshStats();

  boost::asio::io_context& home_;
  database::Queries& queries_;
  mail::Transport& transport_;
  const OutboxSenderOptions options_;
  std::shared_ptr<Signals> signals_;  // shared with the handlers posted to home
  boost::asio::thread_pool sending_{1};
  bool relayDown_ = false;  // on home: the last attempt could not reach the transport
};

}  // namespace kestrova::service
