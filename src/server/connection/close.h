#pragma once

// The end of a connection: `on_close`, which every ending runs once (later calls return at
// once), and the clean-up after the loops.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

// Closes once: the keys and mouse buttons the peer still holds released, host views, automation
// and audio told, the closed line logged, the screen locked when `lock` allows it, the
// connection manager told (`Disconnected` when the peer's last chat was not answered, else
// `Close`), the port-forward target shut and the logon's publication withdrawn.
asio::awaitable<void> on_close(Connection& conn, std::string_view reason, bool lock);

// After the loops, in order: privacy mode off when this connection holds it, the video
// state gone, the port-forward loop of an authorised port-forward session, the audit's close
// report, the server's subscriptions and live-connection entry, the cursor recorder's flag,
// on_close("End"), the exit line.
asio::awaitable<void> after_loops(Connection& conn, LoopEnd end);

// Whether another remote-desktop connection of the same peer session with a larger id is
// authorised (the older one then does not lock the screen).
bool newer_remote_of_same_session(const Connection& conn);

}  // namespace libquorvane::server::connection
