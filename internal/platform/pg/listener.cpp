#include "internal/platform/pg/listener.hpp"

#include "internal/platform/pg/connection.hpp"
#include "internal/platform/pg/listener_policy.hpp"

namespace kestrova::pg {

// Opened as the pool opens its own (hosts resolved with Asio, one after
// another, under connect_timeout); their statements run on the
// connection's own engine.
Task<Result<std::unique_ptr<detail::Connection>>> ServerConnections::Open(const Config& config,
                                                                          Context& ctx) {
  return detail::Connection::Open(config, ctx);
}

template class BasicListener<ServerConnections, std::chrono::steady_clock>;

}  // namespace kestrova::pg
