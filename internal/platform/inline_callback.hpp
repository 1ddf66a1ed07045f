// A move-only callable taking nothing and returning nothing, kept in place
// in a buffer of fixed size. For callbacks registered once per operation:
// std::function allocates for every capture that is not trivially copyable
// (a shared_ptr is not), this never does, and a capture that does not fit
// is refused when it is compiled.
#pragma once

#include <concepts>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace kestrova {

template <class F, class Self>
concept CallableOtherThan =
    !std::same_as<std::remove_cvref_t<F>, Self> && std::invocable<std::remove_cvref_t<F>&>;

template <std::size_t Capacity>
class InlineCallback {
 public:
  InlineCallback() = default;

  // Implicit, like std::function's: a lambda is passed as it is.
  template <CallableOtherThan<InlineCallback> F>
  InlineCallback(F&& fn) {  // NOLINT(google-explicit-constructor)
    using Fn = std::remove_cvref_t<F>;
    static_assert(sizeof(Fn) <= Capacity, "the callable's capture does not fit in place");
    static_assert(alignof(Fn) <= alignof(void*), "the callable is aligned beyond a pointer");
    static_assert(std::is_nothrow_move_constructible_v<Fn>,
                  "the callable must move without throwing");
    ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(fn));
    ops_ = &kOps<Fn>;
  }

  InlineCallback(InlineCallback&& other) noexcept { take(other); }
  InlineCallback& operator=(InlineCallback&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  InlineCallback(const InlineCallback&) = delete;
  InlineCallback& operator=(const InlineCallback&) = delete;
  ~InlineCallback() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  // Runs the callable; it must hold one.
  void operator()() { ops_->invoke(storage_); }

 private:
  struct Ops {
    void (*invoke)(void* self);
    // Moves the callable from one buffer into another and ends the first.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* self) noexcept;
  };

  template <class Fn>
  static constexpr Ops kOps{
      [](void* self) { (*std::launder(static_cast<Fn*>(self)))(); },
      [](void* from, void* to) noexcept {
        Fn* source = std::launder(static_cast<Fn*>(from));
        ::new (to) Fn(std::move(*source));
        source->~Fn();
      },
      [](void* self) noexcept { std::launder(static_cast<Fn*>(self))->~Fn(); },
  };

  void take(InlineCallback& other) noexcept {
    if (other.ops_ != nullptr) {
      other.ops_->relocate(other.storage_, storage_);
      ops_ = std::exchange(other.ops_, nullptr);
    }
  }
  void reset() noexcept {
    if (ops_ != nullptr) {
      std::exchange(ops_, nullptr)->destroy(storage_);
    }
  }

  alignas(void*) unsigned char storage_[Capacity];
  const Ops* ops_ = nullptr;
};

}  // namespace kestrova
