#pragma once

// The mediator's requests and the direct-access listener wired to the server's stream and relay
// acceptance. The mediator knows nothing of the server; the server start joins the two here.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "libs/vqz_common/transport/socket_connection.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/relay_accept.h"

namespace libquorvane::server {

struct Server;

namespace asio = boost::asio;

// The requests wired to accept_relay_connection and accept_peer_connection with `server`; the
// relays connect through `connector` and record their failures in `relay_state` (both outlive
// the requests).
std::shared_ptr<rendezvous_mediator::MediatorRequests> server_requests(
    std::shared_ptr<Server> server, const vqz_common::transport::Connector& connector,
    RelayState& relay_state);

// The mediator with the ID server `address`, its requests going to `server`, its links keyed on
// the server's stream threads, its answers noted in `online_times` and its flags in `state`; its
// links and its relays' go through `connector`, the relays' failures are recorded in
// `relay_state` (all outlive it).
asio::awaitable<void> rendezvous_mediator_run(
    std::shared_ptr<Server> server, std::string address,
    rendezvous_mediator::MinCycleDurationHandle min_cycle_duration,
    rendezvous_mediator::OnlineTimes& online_times, rendezvous_mediator::MediatorState& state,
    const vqz_common::transport::Connector& connector, RelayState& relay_state);

// The direct-access listener for the life of the server, its streams handed to
// accept_peer_connection with `secure` false.
asio::awaitable<void> direct_access_listener(std::shared_ptr<Server> server);

}  // namespace libquorvane::server
