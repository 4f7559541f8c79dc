/*
 * Picks a uniformly random index below `count` from a generator seeded once per thread, so callers
 * need no lock.
 */
#include "src/port_forward_mux/sync.h"

#include <boost/asio/use_awaitable.hpp>

namespace libquorvane::port_forward_mux {

std::size_t random_start(std::size_t count) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  // `count` must be at least 1, as 0 - 1 wraps around.
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

}  // namespace libquorvane::port_forward_mux
