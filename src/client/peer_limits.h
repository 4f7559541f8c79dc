#pragma once

// What a peer can make the controlling side hold. Before its login answer a peer has no reason
// to send large frames (its identity, its challenge and the answer are small), so frames are
// bounded until a login is accepted; after that to what the largest video frame or file block
// needs. A frame's kind is known only once it is decoded, so the bound after the login is one for
// every frame, and the texts the session keeps or shows are bounded once decoded. The peer's
// description (its information in the login answer or on its own) is bounded at any time: a
// display list, texts and the JSON of its platform additions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"

namespace libquorvane::client {

// The largest frame accepted before a login answer that lets the session in.
inline constexpr std::size_t kPeerFrameBeforeLogin = 131072;
// The largest frame after the login, on every transport: a file block holds 128 KiB, and a peer
// on a WebSocket stream can send no message past 64 MiB, so no peer's video frame or clipboard
// relies on more.
inline constexpr std::size_t kPeerFrameAfterLogin = 64u << 20;
// The largest login answer or peer information message at any time.
inline constexpr std::size_t kMaxPeerDescription = 131072;
inline constexpr std::size_t kMaxPeerDisplays = 64;
inline constexpr std::size_t kMaxPeerResolutions = 1024;
inline constexpr std::size_t kMaxPeerWindowsSessions = 256;
// User and host name, platform, version, display and Windows session names, and the
// privacy-mode implementation a notification names and the terminal service an opened terminal
// names (both kept in the peer's settings).
inline constexpr std::size_t kMaxPeerText = 4096;
inline constexpr std::size_t kMaxPeerAdditions = 65536;
// A message box's texts, a close reason, a screenshot's text, a failed file transfer's text and
// the failures of an elevation or a privacy-mode or block-input change: what the window shows
// once.
inline constexpr std::size_t kMaxPeerMessageText = 65536;
// A chat message, which the window keeps in its history: a pasted text of some MiB still is one.
inline constexpr std::size_t kMaxPeerChat = 16u << 20;

// Bounds the frames of `stream` to kPeerFrameBeforeLogin where its transport lets the limit be
// set (the frame codec of TCP and KCP streams, the largest message of a WebSocket stream, the
// largest joined message of a WebRTC data channel).
void limit_frames_before_login(vqz_common::transport::FramedStream& stream);
// A login was accepted: frames up to kPeerFrameAfterLogin.
void lift_frame_limit(vqz_common::transport::FramedStream& stream);
// Bounds the frames of `stream` to `max` bytes on every transport where the limit can be set, as
// for a session whose kind never needs the bound after the login (a multiplexed port forward).
void limit_peer_frames(vqz_common::transport::FramedStream& stream, std::size_t max);
// The session's ending for a frame over the limit before the login, or the error as it came.
std::string frame_error_before_login(const base::Error& error);
// The same after the login.
std::string frame_error_after_login(const base::Error& error);

// True when `frame` holds a login answer that carries the peer's information (an accepted login).
bool is_accepted_login(std::span<const std::uint8_t> frame);

// A frame too large for what its first member says it is: a login answer or peer information
// of more than kMaxPeerDescription bytes. Checked before the frame is parsed.
base::Result<void> check_description_frame(std::span<const std::uint8_t> frame);

// The peer's information within the bounds above; the error names what is out of bounds.
base::Result<void> check_peer_info(const vqz::PeerInfo& info);
// The texts of a message that the window shows within kMaxPeerMessageText (a chat within
// kMaxPeerChat, a privacy-mode implementation and a terminal service id within kMaxPeerText); the
// error names the text that is out of bounds.
base::Result<void> check_message_texts(const vqz::Message& msg);
// A message too large for its kind, once parsed (a description with unknown fields before its
// member passes the check before parsing).
base::Result<void> check_description_size(const vqz::Message& msg, std::size_t frame_size);

}  // namespace libquorvane::client
