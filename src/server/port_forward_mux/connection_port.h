#pragma once

// The connection's multiplexed port forward answered by `PortForwardMux`.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "src/server/interfaces/port_forward_mux.h"

namespace libquorvane::server::port_forward_mux {

// Records whose channel tasks run on `executor` (the shared multi-threaded runtime).
std::shared_ptr<interfaces::PortForwardMuxes> connection_port_forward_muxes(
    boost::asio::any_io_executor executor);

}  // namespace libquorvane::server::port_forward_mux
