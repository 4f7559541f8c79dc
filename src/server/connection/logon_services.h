#pragma once

// The session start of a logged-in connection: the services a remote-desktop or camera-view
// session subscribes to, the terminal service a terminal session attaches to, and the hand-off
// of the peer's terminal actions to that service.
//
// `handle_terminal_action` is awaitable: the answer goes to the peer through `send_message`.

#include <boost/asio/awaitable.hpp>

#include "proto/message.pb.h"

namespace libquorvane::server::connection {

class Connection;

// Remote desktop only, once per connection: subscribes the connection to the desktop services
// its permissions and session options allow and to the video service of its current display,
// and enters it in the server's table of live connections.
void subscribe_desktop_services(Connection& conn);

// Camera view: subscribes the connection to the video service of camera 0, when a camera exists.
void subscribe_camera_service(Connection& conn);

// Terminal session: attaches the connection to the terminal service of its service id (made
// when the login named none).
boost::asio::awaitable<void> start_terminal_session(Connection& conn);

// A terminal action of the peer, handed to the connection's terminal service; the answer (or
// the error) goes back to the peer.
boost::asio::awaitable<void> handle_terminal_action(Connection& conn,
                                                    const vqz::TerminalAction& action);

}  // namespace libquorvane::server::connection
