#pragma once

// The peer information a logon answers with, the checks only a remote-desktop session needs
// (display server, display list), and what follows the answer: the login's options reduced to
// the session kind, and the session start by kind.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "proto/message.pb.h"
#include "src/server/interfaces/logon_host.h"

namespace libquorvane::server::connection {

class Connection;

inline constexpr std::string_view kWaylandLoginScreen = "Wayland login screen is not supported";

// The answer of the logon, built before it is sent.
struct PeerInfoAnswer {
  vqz::LoginResponse response;
  // The remote-desktop display list was obtained: the desktop services start after the answer.
  bool sub_service = false;
  // The logon ends with this answer (port forward, display-server refusal).
  bool final = false;
};

// The "platform_additions" JSON text (sorted keys).
std::string platform_additions(std::string_view display_server);

// "Unsupported display server type "{}", x11 or wayland expected", or none for x11 and wayland.
std::optional<std::string> display_server_refusal(std::string_view display_server);

// Where a file transfer starts: the requested directory when it names one, else "" (the home
// view).
std::string file_transfer_start_dir(const std::string& requested);

// Builds the answer; may send the Wayland screen notice to the peer first.
boost::asio::awaitable<PeerInfoAnswer> build_peer_info(Connection& conn,
                                                       interfaces::LogonHost& host);

// Takes the login's options and applies what the connection's authorised type allows.
boost::asio::awaitable<void> apply_login_options(Connection& conn);

// The session start by kind.
boost::asio::awaitable<void> start_session(Connection& conn, bool sub_service);

}  // namespace libquorvane::server::connection
