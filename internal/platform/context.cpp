#include "internal/platform/context.hpp"

#include <utility>

#include "internal/platform/sync/mutex.hpp"

namespace kestrova {

struct Context::CancelState {
  Mutex mutex;
  bool done KESTROVA_GUARDED_BY(mutex) = false;
  std::uint64_t nextId KESTROVA_GUARDED_BY(mutex) = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks KESTROVA_GUARDED_BY(mutex);
};

struct Context::Registration::State {
  std::weak_ptr<Context::CancelState> cancel;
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
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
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
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->cancel = cancel_;
      reg.id_ = cancel_->nextId++;
      cancel_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) {
    return;
  }
  if (auto cancel = state_->cancel.lock()) {
    MutexLock lock(cancel->mutex);
    std::erase_if(cancel->callbacks, [this](const auto& entry) { return entry.first == id_; });
  }
}

}  // namespace kestrova
