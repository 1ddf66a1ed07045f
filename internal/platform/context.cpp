#include "internal/platform/context.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <utility>

#include "internal/platform/sync/mutex.hpp"

namespace kestrova {

struct Context::CancelState {
  using Callbacks =
      boost::container::small_vector<std::pair<std::uint64_t, std::function<void()>>, 2>;
  Mutex mutex;
  bool done KESTROVA_GUARDED_BY(mutex) = false;
  std::uint64_t nextId KESTROVA_GUARDED_BY(mutex) = 1;
  // A request registers one or two at a time (its statements): kept in place.
  Callbacks callbacks KESTROVA_GUARDED_BY(mutex);
};

ContextPtr Context::Background() {
  return std::make_shared<Context>(std::make_shared<CancelState>());
}

ContextPtr Context::WithValue(ContextKey key, ContextValue value) const {
  auto child = std::make_shared<Context>(cancel_);
  child->parent_ = shared_from_this();
  child->key_ = key;
  child->value_ = std::move(value);
  child->hasValue_ = true;
  return child;
}

const ContextValue* Context::Value(const ContextKey& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->hasValue_ && c->key_ == key) {
      return &c->value_;
    }
  }
  return nullptr;
}

bool Context::Done() const {
  MutexLock lock(cancel_->mutex);
  return cancel_->done;
}

void Context::Cancel() {
  CancelState::Callbacks callbacks;
  {
    MutexLock lock(cancel_->mutex);
    if (cancel_->done) {
      return;
    }
    cancel_->done = true;
    callbacks.swap(cancel_->callbacks);
  }
  for (auto& [id, fn] : callbacks) {
    fn();
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) {
  Registration reg;
  {
    MutexLock lock(cancel_->mutex);
    if (!cancel_->done) {
      reg.cancel_ = cancel_;
      reg.id_ = cancel_->nextId++;
      cancel_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept
    : cancel_(std::move(other.cancel_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration dropped(std::move(*this));
    cancel_ = std::move(other.cancel_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (id_ == 0) {
    return;
  }
  if (auto cancel = cancel_.lock()) {
    MutexLock lock(cancel->mutex);
    auto& callbacks = cancel->callbacks;
    callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                   [this](const auto& entry) { return entry.first == id_; }),
                    callbacks.end());
  }
}

}  // namespace kestrova
