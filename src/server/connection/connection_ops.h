#pragma once

// Operations of a running connection that several handlers share: following the peer's cursor
// across displays and refreshing the video services.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "src/server/connection/connection.h"
#include "src/server/interfaces/displays.h"

namespace libquorvane::server::connection {

// Tells the peer to follow the display under its cursor when that is not the current one
// (nothing while it watches several displays).
asio::awaitable<void> follow_cursor_display(Connection& conn, std::int32_t x, std::int32_t y);

// Sets "refresh" to "1" on the video services under the server's read lock: every "monitor…"
// and "camera…" service without an index, else the one of the connection's kind and that
// index.
void refresh_video(Connection& conn, std::optional<std::int32_t> display);

}  // namespace libquorvane::server::connection
