// A request's context: cancellation (the client went away, the server is
// closing) plus a few typed values that the guards store for the handlers.
// Every service, repository and query operation takes it first.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/inline_callback.hpp"

namespace kestrova {

// Keys are typed: a key is equal to another only when both its type name and
// its name are equal, so a package's own keys cannot collide with plain text.
struct ContextKey {
  std::string_view type;
  std::string_view name;
  friend bool operator==(const ContextKey&, const ContextKey&) = default;
};

using ContextValue = std::variant<std::int64_t, std::string>;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A fresh root context: never cancelled until Cancel() is called.
  static ContextPtr Background();

  // A child sharing this context's cancellation, with one more value.
  ContextPtr WithValue(ContextKey key, ContextValue value) const;
  // The same with two more values, in one child (the second is found first
  // when both keys are equal).
  ContextPtr WithValues(ContextKey key, ContextValue value, ContextKey otherKey,
                        ContextValue otherValue) const;

  // The value stored under key here or in an ancestor; nullptr when absent.
  const ContextValue* Value(const ContextKey& key) const;

  bool Done() const;
  void Cancel();

  struct CancelState;  // shared by a context and its children

  // What OnCancel runs: kept in place, never allocated. Room for three
  // shared or weak pointers, the most an operation of the pool captures.
  using CancelCallback = InlineCallback<48>;

  // Runs fn once when the context is cancelled (at once when it already is).
  // Destroying the registration before that unregisters fn.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<CancelState> cancel_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(CancelCallback fn);

 private:
  // Only Background and WithValue make contexts.
  struct Private {};
  struct Root;

 public:
  Context(Private, CancelState* cancel) : cancel_(cancel) {}

 private:
  // The cancellation state, kept in the root context (one allocation for
  // both), owned through it.
  std::shared_ptr<CancelState> sharedCancel() const;

  CancelState* cancel_;
  std::shared_ptr<const Context> parent_;
  std::array<std::pair<ContextKey, ContextValue>, 2> values_{};
  std::uint8_t valueCount_ = 0;
};

}  // namespace kestrova
