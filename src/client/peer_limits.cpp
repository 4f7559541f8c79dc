/*
 * Holds a peer to byte and count limits in two ways: by setting the largest frame on a stream's
 * transport, and by checking frames and decoded messages, with an error that names what was
 * exceeded. A large frame can be refused from its first tag alone, before parsing, and again by
 * its member once parsed. The checks keep no state. The frame limit lives in the transport, so the
 * last call that set it decides.
 */
#include "src/client/peer_limits.h"

#include <fmt/format.h>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/websocket_stream.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"

namespace libquorvane::client {

namespace {

namespace transport = vqz_common::transport;

// Stops the build if the bound after the login is raised past what the codec can encode.
static_assert(kPeerFrameAfterLogin <= transport::BytesCodec::kMaxEncodable);

// Members of `Message` (field numbers) whose frames stay small.
constexpr std::uint64_t kLoginResponseField = 8;
// Both numbers are compared with what first_field returns, so they must follow the message's
// schema. With a wrong number the check before parsing would miss its message and leave it to
// check_description_size.
constexpr std::uint64_t kPeerInfoField = 25;

// A data channel's messages go unsealed: it is held to the message's own bound.
void set_frame_limit(transport::FramedStream& stream, std::size_t tcp, std::size_t websocket,
                     std::size_t webrtc) {
  // An empty stream is skipped and the limit is not remembered, so it must be set again once a
  // transport is there.
  if (!stream) return;
  if (auto* tcp_stream = stream.get_if<transport::TcpFramedStream>())
    tcp_stream->connection().set_max_payload_length(tcp);
  // A stream that holds none of these transports keeps the limit it had.
  if (auto* ws = stream.get_if<transport::WebSocketStream>()) ws->set_max_message_size(websocket);
  if (auto* channel = stream.get_if<vqz_common::webrtc::WebRtcTransport>())
    channel->set_max_message_size(webrtc);
}

// The field number of the first field of `frame`; none when it does not start with a tag.
std::optional<std::uint64_t> first_field(std::span<const std::uint8_t> frame) {
  // Each byte adds seven bits, lowest first, and a clear high bit ends the tag. The bytes CA 01
  // give 0x4A + (1 << 7) = 202, and 202 >> 3 is field 25; the low three bits are the wire type.
  std::uint64_t tag = 0;
  // A 64-bit varint takes ten bytes at most. Going on would shift by 70, which is undefined for a
  // 64-bit value.
  for (std::size_t i = 0; i < frame.size() && i < 10; ++i) {
    tag |= std::uint64_t{frame[i] & 0x7Fu} << (7 * i);
    if ((frame[i] & 0x80u) == 0) return tag >> 3;
  }
  // Reached by an empty frame, one that ends inside its tag, or ten bytes that all ask for more.
  // None equals no field number, so check_description_frame lets such a frame through to the
  // parser.
  return std::nullopt;
}

// The limit is inclusive and counts bytes, not characters: with 4096, a text of 4096 bytes passes
// and one of 4097 fails. The error carries the size but not the text, so it stays short.
base::Result<void> check_text(std::string_view what, const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return base::make_error(
      fmt::format("The peer's {} is too long: {} bytes (at most {})", what, text.size(), limit),
      base::ErrorKind::kInvalidData);
}

base::Result<void> check_count(std::string_view what, std::size_t count, std::size_t limit) {
  if (count <= limit) return {};
  return base::make_error(
      fmt::format("The peer describes too many {}: {} (at most {})", what, count, limit),
      base::ErrorKind::kInvalidData);
}

// Makes the error without comparing anything; callers test the size first. The return type lets
// them return it directly.
base::Result<void> too_large(std::string_view what, std::size_t size) {
  return base::make_error(
      fmt::format("The peer sent a {} of {} bytes (at most {})", what, size, kMaxPeerDescription),
      base::ErrorKind::kInvalidData);
}

}  // namespace

void limit_frames_before_login(transport::FramedStream& stream) {
  set_frame_limit(stream, kPeerFrameBeforeLogin, kPeerFrameBeforeLogin, kPeerFrameBeforeLogin);
}

void lift_frame_limit(transport::FramedStream& stream) {
  // The transport counts the sealed frame: the message and its seal.
  const std::size_t sealed = kPeerFrameAfterLogin + transport::kSealOverhead;
  // Without the added seal, a message of exactly 67108864 bytes would be refused on TCP and
  // WebSocket although it is within the bound.
  set_frame_limit(stream, sealed, sealed, kPeerFrameAfterLogin);
}

void limit_peer_frames(transport::FramedStream& stream, std::size_t max) {
  set_frame_limit(stream, max, max, max);
}

std::string frame_error_before_login(const base::Error& error) {
  // The limit error is recognised by its text alone, so any other message passes through
  // unchanged.
  if (error.message() != transport::kTooBigPacket) return error.message();
  return fmt::format("The peer sent a message larger than {} bytes before the login",
                     kPeerFrameBeforeLogin);
}

std::string frame_error_after_login(const base::Error& error) {
  if (error.message() != transport::kTooBigPacket) return error.message();
  return fmt::format("The peer sent a message larger than {} bytes", kPeerFrameAfterLogin);
}

// The first matching member decides the result, except a message box, which goes on to the later
// checks when its texts fit. Kinds without a check here succeed.
base::Result<void> check_message_texts(const vqz::Message& msg) {
  const auto checked = [](std::string_view what, const std::string& text) {
    return check_text(what, text, kMaxPeerMessageText);
  };
  if (msg.has_message_box()) {
    const auto& box = msg.message_box();
    // The first entry spells out the pair type for the whole list, and pointers avoid copying the
    // peer's texts.
    for (auto [what, text] :
         {std::pair<std::string_view, const std::string*>{"message box type", &box.msgtype},
          {"message box title", &box.title},
          {"message box text", &box.text},
          {"message box link", &box.link}}) {
      if (auto bounded = checked(what, *text); !bounded) return bounded;
    }
  }
  if (msg.has_screenshot_response())
    return checked("screenshot text", msg.screenshot_response().msg);
  // A failed transfer in the peer's words: the window shows it in a message box.
  if (msg.has_file_response() && msg.file_response().has_error())
    return checked("file transfer error", msg.file_response().error().error);
  // The service a terminal opened on is kept in the peer's settings for the next session.
  if (msg.has_terminal_response() && msg.terminal_response().has_opened()) {
    return check_text("terminal service id", msg.terminal_response().opened().service_id,
                      kMaxPeerText);
  }
  if (msg.has_misc()) {
    const auto& misc = msg.misc();
    if (misc.has_chat_message())
      return check_text("chat message", misc.chat_message().text, kMaxPeerChat);
    if (misc.has_close_reason()) return checked("close reason", misc.close_reason());
    if (misc.has_elevation_response()) {
      return checked("elevation failure", misc.elevation_response());
    }
    if (misc.has_back_notification()) {
      const auto& note = misc.back_notification();
      // A notification has two texts with different bounds, 65536 and 4096 bytes, so the first may
      // return only on failure.
      if (auto bounded = checked("notification details", note.details); !bounded) return bounded;
      return check_text("privacy-mode implementation", note.impl_key, kMaxPeerText);
    }
  }
  return {};
}

// Parses the whole frame. One that does not parse, or a login answer without peer information,
// gives false.
bool is_accepted_login(std::span<const std::uint8_t> frame) {
  auto msg = base::proto::parse_message_from_bytes(frame);
  return msg && msg->has_login_response() && msg->login_response().has_peer_info();
}

// A frame of 200000 bytes that starts with 0x42 (field 8) is refused here, while a video frame of
// that size passes.
base::Result<void> check_description_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() <= kMaxPeerDescription) return {};
  const auto field = first_field(frame);
  if (field == kLoginResponseField) return too_large("login answer", frame.size());
  if (field == kPeerInfoField) return too_large("peer information", frame.size());
  return {};
}

// The size passed in must be that of the frame the message was parsed from.
base::Result<void> check_description_size(const vqz::Message& msg, std::size_t frame_size) {
  if (frame_size <= kMaxPeerDescription) return {};
  if (msg.has_login_response()) return too_large("login answer", frame_size);
  if (msg.has_peer_info()) return too_large("peer information", frame_size);
  return {};
}

base::Result<void> check_peer_info(const vqz::PeerInfo& info) {
  for (auto [what, text] :
       {std::pair<std::string_view, const std::string*>{"user name", &info.username},
        {"host name", &info.hostname},
        {"platform", &info.platform},
        {"version", &info.version}}) {
    if (auto checked = check_text(what, *text, kMaxPeerText); !checked) return checked;
  }
  if (auto checked = check_text("platform additions", info.platform_additions, kMaxPeerAdditions);
      !checked)
    return checked;
  // Counting first keeps the loop below to 64 names at most.
  if (auto checked = check_count("displays", info.displays.size(), kMaxPeerDisplays); !checked)
    return checked;
  for (const auto& display : info.displays) {
    if (auto checked = check_text("display name", display.name, kMaxPeerText); !checked)
      return checked;
  }
  // An absent list passes; a present one is only counted, as its entries are not looked at.
  if (info.resolutions) {
    if (auto checked =
            check_count("resolutions", info.resolutions->resolutions.size(), kMaxPeerResolutions);
        !checked)
      return checked;
  }
  if (info.windows_sessions) {
    const auto& sessions = info.windows_sessions->sessions;
    if (auto checked = check_count("Windows sessions", sessions.size(), kMaxPeerWindowsSessions);
        !checked)
      return checked;
    for (const auto& session : sessions) {
      if (auto checked = check_text("Windows session name", session.name, kMaxPeerText); !checked)
        return checked;
    }
  }
  return {};
}

}  // namespace libquorvane::client
