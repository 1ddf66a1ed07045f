#include "internal/service/outbox_sender.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <utility>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/installed_observer.hpp"
#include "internal/platform/log/logger.hpp"
#include "internal/platform/mail/observer.hpp"

namespace kestrova::service {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kFirstRetry{5};
constexpr std::chrono::seconds kLongestRetry{600};
constexpr double kGiveUpAfterSeconds = 24 * 3600;
constexpr std::string_view kInvalidRecipient = "invalid recipient";

// Failures that say nothing about the message but about the way out: the
// rest of a batch would meet them too, and waits for the next try.
bool transportWide(mail::FailureReason reason) {
  return reason == mail::FailureReason::Connection || reason == mail::FailureReason::Tls ||
         reason == mail::FailureReason::Authentication || reason == mail::FailureReason::Storage;
}

// "20270104T205415Z-42": a file name that sorts by the time it was written.
std::string fileName(const database::OutboxMessage& message) {
  const std::time_t seconds = static_cast<std::time_t>(message.CreatedMicros / 1'000'000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text.data(), n) + "-" + std::to_string(message.ID);
}

// One message through the transport, on the thread that awaits it; the
// arguments are the coroutine's own copies.
Task<mail::SendResult> sendThrough(mail::Transport& transport, std::string from, std::string to,
                                   std::string message, std::string name) {
  co_return transport.Send(from, to, message, name);
}

}  // namespace

std::chrono::seconds RetryDelay(std::int32_t failedBefore) {
  std::chrono::seconds delay = kFirstRetry;
  for (std::int32_t i = 0; i < failedBefore && delay < kLongestRetry; ++i) {
    delay *= 2;
  }
  return std::min(delay, kLongestRetry);
}

AttemptVerdict JudgeAttempt(mail::Outcome outcome, std::int32_t failedBefore, double ageSeconds) {
  using Kind = AttemptVerdict::Kind;
  switch (outcome) {
    case mail::Outcome::Accepted:
      return {Kind::Sent, {}};
    case mail::Outcome::Permanent:
      return {Kind::GiveUp, {}};
    case mail::Outcome::Temporary:
      break;
  }
  const std::chrono::seconds delay = RetryDelay(failedBefore);
  if (ageSeconds + static_cast<double>(delay.count()) > kGiveUpAfterSeconds) {
    return {Kind::GiveUp, {}};
  }
  return {Kind::RetryLater, delay};
}

std::string OutboxMessageID(std::int64_t id, std::int64_t createdMicros,
                            std::string_view senderDomain) {
  return "outbox." + std::to_string(id) + "." + std::to_string(createdMicros) + "@" +
         std::string(senderDomain);
}

// What the sender's handlers on home share; touched on home only.
struct OutboxSender::Signals {
  explicit Signals(asio::io_context& home) : timer(home) {}
  asio::steady_timer timer;
  bool woken = false;
  bool stopping = false;
};

OutboxSender::OutboxSender(asio::io_context& home, database::Queries& queries,
                           mail::Transport& transport, OutboxSenderOptions options)
    : home_(home),
      queries_(queries),
      transport_(transport),
      options_(std::move(options)),
      signals_(std::make_shared<Signals>(home)) {}

OutboxSender::~OutboxSender() {
  sending_.join();
}

void OutboxSender::Wake() noexcept {
  asio::post(home_, [signals = signals_] {
    signals->woken = true;
    signals->timer.cancel();
  });
}

void OutboxSender::Stop() {
  asio::post(home_, [signals = signals_] {
    signals->stopping = true;
    signals->timer.cancel();
  });
}

Task<void> OutboxSender::Run() {
  const std::shared_ptr<Signals> signals = signals_;
  while (!signals->stopping) {
    signals->woken = false;
    co_await Drain();
    co_await RefreshStats();
    if (signals->stopping || signals->woken) {
      continue;
    }
    signals->timer.expires_after(options_.pollInterval);
    co_await signals->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> OutboxSender::Drain() {
  ContextPtr ctx = Context::Background();
  const double lease = static_cast<double>(options_.lease.count());
  while (!signals_->stopping) {
    auto claimed = co_await queries_.ClaimOutboxMessages(*ctx, options_.batch, lease);
    if (!claimed) {
      co_return;  // the database is out of reach: the timer tries again
    }
    std::optional<mail::SendResult> wayOutFailed;
    for (const database::OutboxMessage& message : *claimed) {
      if (signals_->stopping) {
        (void)co_await queries_.ReleaseOutboxMessage(*ctx, message.ID);
        continue;
      }
      if (wayOutFailed) {
        // Not tried: the relay could not be reached a moment ago. It
        // counts as an attempt of this message, with its own back-off.
        co_await Record(message, *wayOutFailed, true);
        continue;
      }
      const mail::SendResult result = co_await Send(message);
      co_await Record(message, result);
      if (result.outcome == mail::Outcome::Temporary && transportWide(result.reason)) {
        wayOutFailed = result;
      }
    }
    if (wayOutFailed || claimed->size() < static_cast<std::size_t>(options_.batch)) {
      co_return;
    }
  }
}

Task<mail::SendResult> OutboxSender::Send(const database::OutboxMessage& message) {
  if (!mail::IsPlainAddress(message.Recipient)) {
    co_return mail::SendResult{.outcome = mail::Outcome::Permanent,
                               .reason = mail::FailureReason::InvalidRecipient,
                               .reply = std::string(kInvalidRecipient)};
  }
  const mail::Message outgoing{
      .messageID =
          OutboxMessageID(message.ID, message.CreatedMicros, mail::DomainOf(options_.from.address)),
      .date =
          std::chrono::system_clock::time_point(std::chrono::microseconds(message.CreatedMicros)),
      .from = options_.from,
      .to = message.Recipient,
      .subject = message.Subject,
      .body = message.Body,
  };
  // The transport's blocking work runs on the sender's own thread.
  co_return co_await asio::co_spawn(
      sending_,
      sendThrough(transport_, options_.from.address, message.Recipient, mail::Render(outgoing),
                  fileName(message)),
      asio::use_awaitable);
}

Task<void> OutboxSender::Record(const database::OutboxMessage& message,
                                const mail::SendResult& result, bool untried) {
  ContextPtr ctx = Context::Background();
  mail::Observer* const observer = InstalledObserver<mail::Observer>::Get();
  const AttemptVerdict verdict = JudgeAttempt(result.outcome, message.Attempts, message.AgeSeconds);
  if (result.outcome != mail::Outcome::Accepted && !untried && observer != nullptr) {
    observer->Failed(result.reason);
  }
  const bool unreachable =
      result.outcome == mail::Outcome::Temporary && transportWide(result.reason);
  if (unreachable != relayDown_) {
    relayDown_ = unreachable;
    log::Print(unreachable ? "mail: cannot send: " + result.reply : "mail: sending again");
  }
  switch (verdict.kind) {
    case AttemptVerdict::Kind::Sent:
      if (observer != nullptr) {
        observer->Sent();
      }
      (void)co_await queries_.MarkOutboxSent(*ctx, message.ID);
      break;
    case AttemptVerdict::Kind::RetryLater:
      (void)co_await queries_.MarkOutboxRetry(*ctx, message.ID, result.reply,
                                              static_cast<double>(verdict.delay.count()));
      break;
    case AttemptVerdict::Kind::GiveUp:
      log::Print("mail: gave up message " + std::to_string(message.ID) + ": " + result.reply);
      (void)co_await queries_.MarkOutboxGivenUp(*ctx, message.ID, result.reply);
      break;
  }
}

Task<void> OutboxSender::RefreshStats() {
  ContextPtr ctx = Context::Background();
  mail::Observer* const observer = InstalledObserver<mail::Observer>::Get();
  if (observer == nullptr) {
    co_return;
  }
  if (auto stats = co_await queries_.GetOutboxStats(*ctx)) {
    observer->Outbox(stats->Depth, stats->OldestAgeSeconds);
  }
}

}  // namespace kestrova::service
