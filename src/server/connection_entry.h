#pragma once

// Where an admitted, keyed stream becomes a connection. The composition root gives the real
// connection to the server when it makes it; a server made without one answers the peer's first
// message with a sealed login error and ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/rendezvous.pb.h"
#include "src/server/unauthenticated.h"

namespace libquorvane::server {

struct Server;

namespace asio = boost::asio;

inline constexpr const char* kConnectionMissingError = "the connection is not built yet";

struct ConnectionStart {
  std::optional<vqz::ControlPermissions> control_permissions;
  std::optional<vqz::ControlledContext> controlled_context;
  // Keyed when the exchange agreed a key; its frame limit stays until the peer logs in.
  vqz_common::transport::FramedStream stream;
  asio::ip::tcp::endpoint peer_addr;  // normalised
  std::weak_ptr<Server> server;
  // Released by the connection once the peer has logged in; its signal tells it to leave
  // while it has not.
  UnauthenticatedGuard guard;
  std::int32_t conn_id = 0;
};

// Runs one connection until it ends.
using ConnectionEntry = std::function<asio::awaitable<void>(ConnectionStart)>;

// The default: waits (18 s at most) for the peer's first message and answers it with a
// LoginResponse carrying kConnectionMissingError.
asio::awaitable<void> run_missing_connection(ConnectionStart start);

}  // namespace libquorvane::server
