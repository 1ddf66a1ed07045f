#include "internal/platform/context.hpp"

#include <algorithm>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/container/small_vector.hpp>
#include <utility>

#include "internal/platform/sync/mutex.hpp"

namespace kestrova {

struct Context::CancelState {
  using Callbacks = boost::container::small_vector<std::pair<std::uint64_t, CancelCallback>, 2>;
  Mutex mutex;
  bool done KESTROVA_GUARDED_BY(mutex) = false;
  std::uint64_t nextId KESTROVA_GUARDED_BY(mutex) = 1;
  // A request registers one or two at a time (its statements): kept in place.
  Callbacks callbacks KESTROVA_GUARDED_BY(mutex);
};

struct Context::Root final : Context {
  Root() : Context(Private{}, nullptr) { cancel_ = &state; }
  CancelState state;
};

namespace {

// A request makes a root and a child or two, and drops them when it ends:
// their memory is kept by the thread for the next request's (in the few
// blocks its event loop keeps for such reuse), rather than allocated anew.
template <class T>
using Recycled = boost::asio::recycling_allocator<T>;

}  // namespace

ContextPtr Context::Background() {
  return std::allocate_shared<Root>(Recycled<Root>());
}

ContextPtr Context::WithValue(ContextKey key, ContextValue value) const {
  auto child = std::allocate_shared<Context>(Recycled<Context>(), Private{}, cancel_);
  child->parent_ = shared_from_this();
  child->values_[0] = {key, std::move(value)};
  child->valueCount_ = 1;
  return child;
}

ContextPtr Context::WithValues(ContextKey key, ContextValue value, ContextKey otherKey,
                               ContextValue otherValue) const {
  auto child = std::allocate_shared<Context>(Recycled<Context>(), Private{}, cancel_);
  child->parent_ = shared_from_this();
  child->values_[0] = {key, std::move(value)};
  child->values_[1] = {otherKey, std::move(otherValue)};
  child->valueCount_ = 2;
  return child;
}

const ContextValue* Context::Value(const ContextKey& key) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    for (std::size_t i = c->valueCount_; i-- > 0;) {
      if (c->values_[i].first == key) {
        return &c->values_[i].second;
      }
    }
  }
  return nullptr;
}

std::shared_ptr<Context::CancelState> Context::sharedCancel() const {
  const Context* root = this;
  while (root->parent_) {
    root = root->parent_.get();
  }
  return std::shared_ptr<CancelState>(root->shared_from_this(), cancel_);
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

Context::Registration Context::OnCancel(CancelCallback fn) {
  Registration reg;
  {
    MutexLock lock(cancel_->mutex);
    if (!cancel_->done) {
      reg.cancel_ = sharedCancel();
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
