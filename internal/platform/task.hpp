// The coroutine type of every asynchronous operation in the service.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kestrova {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace kestrova
