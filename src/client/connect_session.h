#pragma once

// The session loop's way to its peer: the transport choice and the connect sequence for the
// session's peer, with the session's key, token and connection kind.

#include "src/client/connect_env.h"
#include "src/client/io_loop.h"
#include "src/client/server_choice.h"

namespace libquorvane::client {

// The connect request of a session: its peer ID and connection kind, the ID server's key and the
// token.
ConnectRequest session_connect_request(const SessionLoginConfig& lc, std::string key,
                                       std::string token);

// A `ClientConnect` that runs client_pick_rendezvous_transport for the session on `env` (the
// program's wiring builds it; tests hand in their own).
ClientConnect session_client_connect(ServerChoiceEnv env);

}  // namespace libquorvane::client
