// The pool's own error conditions and the SQLSTATE accessor for database
// errors. A database error carries the server's fields and reads
// "ERROR: <primary message> (SQLSTATE <code>)".
#pragma once

#include <string_view>

#include "internal/platform/error.hpp"

struct pg_conn;    // libpq's PGconn
struct pg_result;  // libpq's PGresult

namespace kestrova::pg {

extern const ErrorKind ErrPoolClosed;  // "closed pool"
extern const ErrorKind ErrCanceled;    // "context canceled"
// Set on a statement's error when nothing of the statement reached a server
// (no connection could be had, or its connection broke before it was sent),
// so that running it again cannot run it twice.
extern const ErrorKind ErrNotSent;
// Set on an error when the connection it came on was lost, or none could be
// opened: the server is out of reach as far as this process can tell.
extern const ErrorKind ErrConnectionLost;

// The five-character SQLSTATE an error from the server carries ("23505"),
// also through wrapping; empty for errors that did not come from the server.
std::string_view SqlState(const Error& error);

// Whether a failed statement says the server is out of reach (no connection,
// a lost one, a server shutting down) rather than refusing the statement:
// marked ErrConnectionLost, or a SQLSTATE of class 08 or 57P01-57P03.
bool Unreachable(const Error& error);

namespace detail {

Error PoolClosedError();
Error CanceledError();
// The error of a statement that never reached a server, marked ErrNotSent.
Error NotSentError(Error cause);
// The error of a connection that was lost or could not be opened, marked
// ErrConnectionLost; a cancellation stays what it is.
Error LostError(Error cause);
// A statement that came back with neither a result nor an error, as one the
// server skipped when its session ended; marked ErrConnectionLost.
Error NoResultError();
// The error of a failed statement's result.
Error ResultError(const pg_result* result);
// An error the server reported, with its text made from the fields.
Error ServerError(DatabaseError database);
// The server's refusal of a text holding a NUL character (SQLSTATE 22021),
// for when the pool refuses such a value itself.
Error NulTextError();
// libpq's current message for the connection, without the trailing newline.
Error ConnectionError(const pg_conn* conn);
// A libpq message without its trailing newline.
Error LibpqError(const char* message);

}  // namespace detail
}  // namespace kestrova::pg
