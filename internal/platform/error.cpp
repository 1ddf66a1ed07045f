#include "internal/platform/error.hpp"

namespace kestrova {

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error wrapped;
  wrapped.message_.reserve(prefix.size() + 2 + cause.message_.size());
  wrapped.message_.append(prefix).append(": ").append(cause.message_);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::WithKind(const ErrorKind& kind, Error cause) {
  Error marked(cause.message_, &kind);
  marked.cause_ = std::make_shared<const Error>(std::move(cause));
  return marked;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == &kind) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrova
