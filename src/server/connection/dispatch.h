#pragma once

// The routing of an authorised connection's messages: the session-scope test first, then the
// handler of the message kind under its permission gates. The kinds acted on here are audio
// frames, clipboards, screenshots, terminal actions, the voice-call request, the restart, the
// remote quit, cursor data, chat, video refresh and quality, resolution changes and privacy mode;
// input, files, display switching, capture lists and options are handed to their families.

#include <boost/asio/awaitable.hpp>

#include "proto/message.pb.h"
#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

// The refusal box of a remote quit the host does not allow.
inline constexpr std::string_view kQuitRefusedType = "custom-error";
inline constexpr std::string_view kQuitRefusedTitle = "Pelvantor beenden";

// One message of an authorised connection: false ends the connection.
asio::awaitable<bool> dispatch_authorized_message(Connection& conn, vqz::Message message);

}  // namespace libquorvane::server::connection
