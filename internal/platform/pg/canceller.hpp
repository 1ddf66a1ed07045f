// Sends cancel requests to the server. libpq's PQcancel blocks until the
// server has answered, so requests run on a small fixed set of threads that
// start on first use, fed by a bounded queue. A request that finds the queue
// full is dropped: its connection is retired in any case, and the server ends
// the statement when it notices the closed socket.
#pragma once

#include <memory>

struct pg_cancel;  // libpq's PGcancel

namespace kestrova::pg::detail {

inline constexpr int kCancelThreads = 2;
inline constexpr int kCancelQueue = 64;

// Queues a cancel request; false when the queue is full and it was dropped.
bool QueueCancel(std::shared_ptr<pg_cancel> request);

}  // namespace kestrova::pg::detail
