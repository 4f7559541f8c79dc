#pragma once

// From a connected stream to a shown remote screen: the peer's login response (an error or its
// information) and the actions taken once, when the first video frame arrives.

#include <boost/asio/awaitable.hpp>

#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/client/io_loop.h"

namespace libquorvane::client {

// A description of the peer out of bounds (src/client/peer_limits.h) ends the session: the
// window shows the error. Always false (the loop's answer).
bool refuse_peer_description(const Session& session, const base::Error& error);

// False when the login error is final, the peer cannot serve the session kind or describes
// itself out of bounds.
boost::asio::awaitable<bool> handle_login_response(SessionLoop& loop,
                                                   const vqz::LoginResponse& response,
                                                   FramedStream& stream);

// Once per session loop: the page learns that the connection succeeded; virtual displays and
// privacy mode the user had on in an earlier session with this peer are asked for again.
boost::asio::awaitable<void> handle_first_video_frame(SessionLoop& loop, FramedStream& stream);

// The peer's information turned into the state of the session window.
void session_handle_peer_info(const Session& session, vqz::PeerInfo info);

// Starts the initial clipboard synchronisation when peer information is stored.
void initial_clipboard_sync(SessionLoop& loop);

// The display indexes of a "virtual-display" option: comma-separated decimal 32-bit numbers with
// an optional sign; other pieces are skipped.
std::vector<std::int32_t> virtual_display_indexes(std::string_view option);

}  // namespace libquorvane::client
