#pragma once

// Privacy mode turned off at the peer's request (a toggle with `on` clear, or the session
// option of an older peer): the outcome reaches the peer as a back notification carrying the
// request's implementation key. Also the request that turns it on, handed to the session
// services.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "src/privacy_mode/privacy_mode.h"
#include "src/server/connection/connection.h"
#include "src/server/interfaces/session_services.h"

namespace libquorvane::server::connection {

// What the peer reads when this host has no privacy mode (turning on or off).
inline constexpr const char* kPrivacyModeNotSupported = privacy_mode::kNotSupportedDetails;

// Turns privacy mode off for the connection when this process has privacy mode and tells the
// peer how that went; otherwise answers PrvNotSupported with the key. The key is taken by value:
// the coroutine may outlive the caller's message.
asio::awaitable<void> handle_privacy_off(Connection& conn, std::string impl_key);

// The connection's request to turn privacy mode on with the peer's key: its id, authorised type
// and permission, its executor and main queue, and the server's list of authorised connections.
interfaces::PrivacyModeOn privacy_on_request(Connection& conn, std::string impl_key);

}  // namespace libquorvane::server::connection
