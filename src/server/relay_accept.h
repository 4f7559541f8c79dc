#pragma once

// Accepting a session through a relay: answer the ID server's relay request, connect to this
// build's relay endpoint, ask it to pair us with the peer, then admit the relayed stream like any
// other incoming stream.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "proto/rendezvous.pb.h"
#include "src/rendezvous_mediator/relay_request.h"

namespace libquorvane::server {

struct Server;

namespace asio = boost::asio;

inline constexpr std::uint64_t kRelayConnectTimeoutMs = 18000;
inline constexpr int kDefaultRelayPort = 21117;

using rendezvous_mediator::RelayRequest;
using rendezvous_mediator::RendezvousServerInfo;

// The relay state text shown by the internal relay status: the last relay failure, cleared when
// a relay link is made. The relay acceptance writes it while the IPC endpoint's thread reads it,
// hence its lock. The server's composition owns one for the process.
class RelayState {
 public:
  void set_server_state_text(std::string text);
  std::string server_state_text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Errors only when the ID server cannot be reached or the RelayResponse cannot be sent; a
// failure on the relay side is logged and recorded in `state`, and the result is success.
// Returns when the relayed connection ends. Both links go through `connector`; `connector` and
// `state` outlive the call.
asio::awaitable<base::Result<void>> accept_relay_connection(
    RelayRequest request, RendezvousServerInfo rendezvous, std::shared_ptr<Server> server,
    const vqz_common::transport::Connector& connector, RelayState& state);

// This build's relay endpoint ("host" or "host:port"), a build setting. A test build of the
// program may take it from PELVANTOR_TEST_RELAY_SERVER instead.
std::string builtin_relay_endpoint();

}  // namespace libquorvane::server
