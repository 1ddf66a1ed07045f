#include "internal/platform/pg/errors.hpp"

#include <libpq-fe.h>

#include <string>

namespace kestrova::pg {

const ErrorKind ErrPoolClosed{"closed pool"};
const ErrorKind ErrCanceled{"context canceled"};
const ErrorKind ErrNotSent{"statement not sent"};
const ErrorKind ErrConnectionLost{"connection lost"};

// Walks from the outermost error down its causes and stops at the first that carries server
// fields. The view refers to text held by that error, so it must not outlive it.
std::string_view SqlState(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const DatabaseError* database = e->database()) {
      return database->sqlstate;
    }
  }
  return {};
}

bool Unreachable(const Error& error) {
  if (error.Is(ErrCanceled) || error.Is(ErrPoolClosed)) {
    return false;
  }
  if (error.Is(ErrConnectionLost)) {
    return true;
  }
  std::string_view code = SqlState(error);
  return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

namespace detail {

Error PoolClosedError() {
  return Error("closed pool", &ErrPoolClosed);
}
Error CanceledError() {
  return Error("context canceled", &ErrCanceled);
}
Error NotSentError(Error cause) {
  return Error::WithKind(ErrNotSent, std::move(cause));
}
Error NoResultError() {
  return LostError(Error("the server sent no result for the statement"));
}
Error LostError(Error cause) {
  if (cause.Is(ErrCanceled) || cause.Is(ErrConnectionLost)) {
    return cause;
  }
  return Error::WithKind(ErrConnectionLost, std::move(cause));
}

// libpq's own messages may span several lines ("...failed: Connection
// refused\n\tIs the server running..."); an error is one line of the log, so
// each line break with the indentation after it becomes a single space.
Error LibpqError(const char* message) {
  std::string_view raw = message != nullptr && *message != '\0' ? message : "unknown libpq error";
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\n' && raw[i] != '\r') {
      text.push_back(raw[i]);
      continue;
    }
    // Skips the rest of the break, so "a\r\n\tb" gives "a b" with one space.
    while (i + 1 < raw.size() && (raw[i + 1] == '\t' || raw[i + 1] == ' ' || raw[i + 1] == '\n')) {
      ++i;
    }
    text.push_back(' ');
  }
  // A final newline has become a space by now and is dropped here.
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return Error(std::move(text));
}

Error ConnectionError(const pg_conn* conn) {
  return LibpqError(PQerrorMessage(conn));
}

Error ResultError(const pg_result* result) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (primary == nullptr || code == nullptr) {
    // Raised by libpq itself (for instance a lost connection).
    return LibpqError(PQresultErrorMessage(result));
  }
  // The untranslated severity is preferred so that the text does not vary with the server's
  // language setting; older servers do not send it, hence the fallback.
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) {
    severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  }
  // Detail and hint are optional, and a std::string must not be built from a null pointer. Copying
  // also lets the caller clear the result straight afterwards, as Pipeline::Dispatch does.
  auto field = [&](int which) {
    const char* value = PQresultErrorField(result, which);
    return std::string(value != nullptr ? value : "");
  };
  DatabaseError database{severity != nullptr ? severity : "ERROR", code, primary,
                         field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_MESSAGE_HINT)};
  return ServerError(std::move(database));
}

Error ServerError(DatabaseError database) {
  // The text is put together before the fields are moved into the Error.
  std::string text = database.severity;
  text.append(": ")
      .append(database.primary)
      .append(" (SQLSTATE ")
      .append(database.sqlstate)
      .append(")");
  return Error(std::move(text), std::move(database));
}

// Goes through ServerError, so SqlState returns 22021 just as it would for the server's own
// refusal.
Error NulTextError() {
  return ServerError({.severity = "ERROR",
                      .sqlstate = "22021",
                      .primary = "invalid byte sequence for encoding \"UTF8\": 0x00",
                      .detail = {},
                      .hint = {}});
}

}  // namespace detail
}  // namespace kestrova::pg
