#include "src/port_forward_mux/wakeup.h"

#include <boost/asio/use_awaitable.hpp>

namespace libquorvane::port_forward_mux {

boost::asio::awaitable<void> Wakeup::wait() {
  // The channel is never closed: the wait ends with a taken permit, or the waiting task's
  // cancellation ends it with an exception.
  co_await permit_.async_receive(boost::asio::use_awaitable);
}

}  // namespace libquorvane::port_forward_mux
