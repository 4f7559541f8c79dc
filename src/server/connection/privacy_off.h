#pragma once

// Privacy mode turned off at the peer's request (a toggle with `on` clear, or the session
// option of an older peer): the outcome reaches the peer as a back notification carrying the
// request's implementation key.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

// What the peer reads when this host has no privacy mode.
inline constexpr const char* kPrivacyModeNotSupported =
    "Privacy mode is not supported on this host.";

// Turns privacy mode off for the connection when this process has privacy mode and tells the
// peer how that went; otherwise answers PrvNotSupported with the key. The key is taken by value:
// the coroutine may outlive the caller's message.
asio::awaitable<void> handle_privacy_off(Connection& conn, std::string impl_key);

}  // namespace libquorvane::server::connection
