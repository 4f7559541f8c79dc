#pragma once

// With several ID servers configured, how fast each accepts a connection; the configuration
// store makes the fastest the one in use.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::rendezvous_mediator {

namespace asio = boost::asio;
using common::kRendezvousTimeoutMs;

// One server: connect (the rendezvous port added when the text has none) and report the time in
// whole microseconds, or -1 when it cannot be reached, under the text as listed. Every connect
// goes through `connector`, which outlives the test.
asio::awaitable<void> test_rendezvous_server_latency(
    const vqz_common::transport::Connector& connector, std::string host,
    std::uint64_t timeout_ms = kRendezvousTimeoutMs);

// Every configured server at once, when there are at least two; the latency table is cleared
// afterwards.
asio::awaitable<void> test_rendezvous_servers(const vqz_common::transport::Connector& connector,
                                              std::uint64_t timeout_ms = kRendezvousTimeoutMs);

// The same on a runtime of its own, for a thread of its own.
void test_rendezvous_servers_blocking(const vqz_common::transport::Connector& connector);

}  // namespace libquorvane::rendezvous_mediator
