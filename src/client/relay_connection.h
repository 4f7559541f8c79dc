#pragma once

// The controlling side's link to the relay: a TCP connection to the build's relay server whose
// first frame, a `RequestRelay` with the agreed uuid, asks the relay to join it with the peer's.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/rendezvous.pb.h"
#include "src/client/connect_env.h"

namespace libquorvane::client {

inline constexpr std::uint64_t kRelayConnectTimeoutMs = 18000;

// `error` with the server it failed at before its cause ("<server>: <cause>"), unless the cause
// names it already.
base::Error naming_server(const base::Error& error, const std::string& server);

// The relay address a connection goes to: `env.relay_server` (the build's) with port 21117 when
// it names none, named through the wildcard-DNS domain unless `keep_address` (or a proxied
// WebSocket) keeps the literal. The proposed relay is never used.
std::string relay_target(const ConnectEnv& env, bool keep_address);

// Connects to the relay and sends `RequestRelay` {id, uuid, licence_key = key, conn_type,
// secure false}; nothing else of the rendezvous request goes to the relay. Errors: "Failed to
// connect to relay server: <relay_target()>: <cause>" (the address left out where the cause
// names it), or the send error (the connection is closed).
asio::awaitable<base::Result<FramedStream>> create_relay_connection(
    std::string uuid, std::string proposed_relay, std::string id, std::string key,
    bool keep_address, vqz::ConnType conn_type, const ConnectEnv& env);

// The two halves of create_relay_connection, for a connection made while the relay request is
// still being answered: the connect (the error above), then the
// `RequestRelay` under the accepted uuid (a send error closes the connection; `target`, the
// relay_target() it was made for, only names it in the log).
asio::awaitable<base::Result<FramedStream>> open_relay_connection(bool keep_address,
                                                                  const ConnectEnv& env);
asio::awaitable<base::Result<FramedStream>> join_relay(FramedStream stream, std::string target,
                                                       std::string uuid, std::string id,
                                                       std::string key, vqz::ConnType conn_type);

}  // namespace libquorvane::client
