#pragma once

// What the connection-manager window (and the other senders of the command channel) can tell a
// running connection.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "src/ipc/data/data.h"
#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

enum class CommandResult { kContinue, kEnd };

// One command; kEnd stops the main loop (the close has been done, or the port-forward loop is
// to take over).
asio::awaitable<CommandResult> handle_cm_command(Connection& conn, ipc::Data command);

// The subscription rules of a permission switch.
bool clipboard_service_on(const Connection& conn);
bool cursor_service_on(const Connection& conn);
bool audio_service_on(const Connection& conn);

// Subscribes to or unsubscribes from the named service under the server's write lock.
void set_service_subscription(Connection& conn, std::string_view name, bool on);

}  // namespace libquorvane::server::connection
