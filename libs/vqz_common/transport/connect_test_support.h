#pragma once

// One-line connects for tests, test tools and benchmarks that play a peer or a server and have
// no program composition to be handed a connector by: each goes through a connector with the
// library's own transports (no WebRTC) and a TLS memory of its own, kept for the process. The
// program never reaches these; its connector is built once by its composition root.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/socket_connection.h"

namespace vqz_common::transport {

inline const Connector& test_connector() {
  static const Connector connector;
  return connector;
}

inline asio::awaitable<base::Result<FramedStream>> connect_tcp(std::string target,
                                                               std::uint64_t timeout_ms) {
  return test_connector().connect_tcp(std::move(target), timeout_ms);
}

inline asio::awaitable<base::Result<FramedStream>> connect_tcp_local(
    std::string target, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms) {
  return test_connector().connect_tcp_local(std::move(target), local, timeout_ms);
}

inline asio::awaitable<base::Result<FramedStream>> tcp_connect_direct(
    std::string target, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms) {
  return test_connector().tcp_connect_direct(std::move(target), local, timeout_ms);
}

inline asio::awaitable<base::Result<FramedStream>> tcp_connect_direct(
    tcp::endpoint target, std::optional<tcp::endpoint> local, std::uint64_t timeout_ms) {
  return test_connector().tcp_connect_direct(target, local, timeout_ms);
}

}  // namespace vqz_common::transport
