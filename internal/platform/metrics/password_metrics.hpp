// The password hashes and verifications: how many wait for a CPU thread,
// how many run, and how long they take. Call sites wrap the work they hand
// to the CPU pool in PasswordWork.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <utility>

#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/enabled.hpp"
#include "internal/platform/metrics/exposition.hpp"

namespace kestrova::metrics {

enum class PasswordOp { kHash, kVerify };

class PasswordMetrics {
 public:
  // The process's one instance, never destroyed.
  static PasswordMetrics& Get();

  void Queued(PasswordOp op, int delta) noexcept { at(queued_, op).fetch_add(delta, kRelaxed); }
  void Running(PasswordOp op, int delta) noexcept { at(running_, op).fetch_add(delta, kRelaxed); }
  void Took(PasswordOp op, std::chrono::nanoseconds took) noexcept;

  void Write(Exposition& out) const;

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  using Gauges = std::array<std::atomic<std::int64_t>, 2>;
  static std::atomic<std::int64_t>& at(Gauges& gauges, PasswordOp op) {
    return gauges[static_cast<std::size_t>(op)];
  }
  PasswordMetrics();

  Gauges queued_{};
  Gauges running_{};
  Cells durations_;  // one histogram per operation
};

// fn, counted as queued from its making until it starts and as running while
// it runs; its duration is observed when it ends.
template <class F>
class CountedPasswordWork {
 public:
  CountedPasswordWork(PasswordOp op, F fn) : op_(op), fn_(std::move(fn)), queued_(Enabled()) {
    if (queued_) {
      PasswordMetrics::Get().Queued(op_, 1);
    }
  }
  CountedPasswordWork(CountedPasswordWork&& other) noexcept
      : op_(other.op_), fn_(std::move(other.fn_)), queued_(std::exchange(other.queued_, false)) {}
  CountedPasswordWork& operator=(CountedPasswordWork&&) = delete;
  ~CountedPasswordWork() {
    if (queued_) {
      PasswordMetrics::Get().Queued(op_, -1);
    }
  }

  auto operator()() {
    if (!std::exchange(queued_, false)) {
      return fn_();
    }
    auto& metrics = PasswordMetrics::Get();
    metrics.Queued(op_, -1);
    metrics.Running(op_, 1);
    struct Done {
      PasswordMetrics& metrics;
      PasswordOp op;
      std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
      ~Done() {
        metrics.Running(op, -1);
        metrics.Took(op, std::chrono::steady_clock::now() - started);
      }
    } done{metrics, op_};
    return fn_();
  }

 private:
  PasswordOp op_;
  F fn_;
  bool queued_;
};

template <class F>
CountedPasswordWork<F> PasswordWork(PasswordOp op, F fn) {
  return CountedPasswordWork<F>(op, std::move(fn));
}

}  // namespace kestrova::metrics
