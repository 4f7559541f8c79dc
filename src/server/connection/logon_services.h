#pragma once

// The session start of a logged-in connection: the services a remote-desktop or camera-view
// session subscribes to, the terminal service a terminal session attaches to, and the hand-off
// of the peer's terminal actions to that service.
//
// `handle_terminal_action` is awaitable: the answer goes to the peer through `send_message`.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "proto/message.pb.h"

namespace libquorvane::server::connection {

class Connection;

// What a terminal action is answered with while the session has no terminal service.
inline constexpr std::string_view kNoTerminalService =
    "the terminal service of this session is not running";

// The session start by kind, once the logon answer went out: a file-transfer session has the
// connection manager list its start directory (the requested one when it is a directory, else
// the home view), a terminal session attaches to its terminal service, a camera view subscribes
// to its camera, and a remote-desktop session whose display list was obtained (`sub_service`)
// subscribes to the desktop services.
boost::asio::awaitable<void> start_services(Connection& conn, bool sub_service);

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
