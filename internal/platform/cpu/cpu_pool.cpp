#include "internal/platform/cpu/cpu_pool.hpp"

#include <algorithm>
#include <thread>

namespace kestrova::cpu {

boost::asio::thread_pool& Pool() {
  static boost::asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kestrova::cpu
