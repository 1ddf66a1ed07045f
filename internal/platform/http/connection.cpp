#include "internal/platform/http/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "internal/platform/http/connection_loop.hpp"

namespace kestrova::http {

namespace asio = boost::asio;

std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  auto addr = endpoint.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) {
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(endpoint.port());
}

bool ConnectionBase::onOwnThread() const {
  // Test builds only. Once no thread runs the connection's context, what the
  // context still holds is destroyed by whoever destroys it.
  const auto& executor = executor_;
  if (const auto* onContext = executor.target<asio::io_context::executor_type>()) {
    return onContext->running_in_this_thread() || onContext->context().stopped();
  }
  if (const auto* onStrand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return onStrand->running_in_this_thread() || onStrand->get_inner_executor().context().stopped();
  }
  return true;  // an executor of another kind: nothing to check it by
}

using TcpOps = StreamOps<asio::ip::tcp::socket>;

std::string TcpOps::RemoteAddress(Socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(endpoint);
}

void TcpOps::ShutdownSend(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
}

void TcpOps::Close(Socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

std::size_t TcpOps::TrySend(Socket& socket, std::string_view bytes) {
  if (bytes.empty() || !socket.is_open()) {
    return 0;
  }
  const ssize_t n =
      ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void TcpOps::CancelWatch(Socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

std::optional<ReleasedSocket> TcpOps::Release(Socket& socket) {
  boost::system::error_code ec;
  const auto handle = socket.release(ec);
  if (ec) {
    return std::nullopt;
  }
  return ReleasedSocket(handle);
}

template class BasicConnection<asio::ip::tcp::socket>;

}  // namespace kestrova::http
