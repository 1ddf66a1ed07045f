// Errors are values: a message for people, an optional cause, and the facts
// that code decides on, set where the error arises: a kind that identifies a
// well-known condition (such as "no rows") through any wrapping and, for an
// error reported by the database server, what the server said as fields.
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

// The fields of an error the database server reported.
struct DatabaseError {
  std::string severity;  // "ERROR", "FATAL", ...
  std::string sqlstate;  // the five-character SQLSTATE, "23505"
  std::string primary;   // the primary message
  std::string detail;    // empty when the server sent none
  std::string hint;      // empty when the server sent none
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, DatabaseError database)
      : message_(std::move(message)),
        database_(std::make_shared<const DatabaseError>(std::move(database))) {}

  // "prefix: <cause's message>", keeping the cause attached.
  static Error Wrap(std::string_view prefix, Error cause);
  // The cause's message unchanged, with one more kind: for a fact learnt
  // above where the error arose (such as that a statement was never sent).
  static Error WithKind(const ErrorKind& kind, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // What the server reported, when this error (not its cause) came from it.
  const DatabaseError* database() const { return database_.get(); }

  // True when this error or any error in its cause chain has the kind.
  bool Is(const ErrorKind& kind) const;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const DatabaseError> database_;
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
