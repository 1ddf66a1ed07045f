// Errors are values: a message, an optional cause, and an optional kind that
// identifies well-known conditions (such as "no rows") through any wrapping.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrova {

// A kind names a condition that callers test with Is(); compare by address.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}

  // "prefix: <cause's message>", keeping the cause attached.
  static Error Wrap(std::string_view prefix, Error cause);

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(const ErrorKind& kind) const;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that succeed with no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<Error> Wrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace kestrova
