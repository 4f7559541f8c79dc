// The dispatch of peer messages: every frame the peer sends during a session, decoded as one
// message and acted on by its payload kind.

#include <charconv>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"
#include "src/client/login_response.h"
#include "src/client/misc_messages.h"
#include "src/client/peer_limits.h"
#include "src/client/peer_support.h"
#include "src/client/video_routing.h"

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client::io_loop";
using U = vqz::Message::UnionCase;

void show_message_box(const Session& s, const vqz::MessageBox& box) {
  std::string link;
  if (!box.link.empty()) {
    if (auto found = link_lookup(box.link)) {
      link = *found;
    } else {
      LOG_WARN(kTarget, "Message box ignore link {} for security", box.link);
    }
  }
  s.msgbox(box.msgtype, box.title, box.text, link);
}

void handle_voice_call_request(SessionLoop& loop, const vqz::VoiceCallRequest& request) {
  if (request.is_connect) return;
  LOG_DEBUG(kTarget, "The remote has requested to close the voice call");
  bool present = loop.voice_call_stop != nullptr;
  voice_call_stop_take(loop);
  if (present) voice_call_closed_ui(loop.session, "");
}

void handle_voice_call_response(SessionLoop& loop, const vqz::VoiceCallResponse& response) {
  auto pending = std::exchange(loop.voice_call_request_timestamp, 0);
  if (pending == 0) return;
  if (response.req_timestamp != pending) {
    LOG_DEBUG(kTarget, "Possible encountering a voice call attack.");
    return;
  }
  if (!response.accepted) {
    voice_call_closed_ui(loop.session, "");
    return;
  }
  loop.session.call("onVoiceCallStart");
  std::shared_ptr<void> stop;
  if (loop.hooks.sound) stop = loop.hooks.sound->voice_call_start(loop);
  loop.voice_call_stop = std::move(stop);
}

void handle_terminal_response(SessionLoop& loop, const vqz::TerminalResponse& response) {
  if (!response.has_opened()) return;
  const auto& opened = response.opened();
  if (!opened.success || opened.service_id.empty()) return;
  loop.session.lc->write([&](SessionLoginConfig& c) {
    const char* key = c.terminal_admin ? "terminal-admin-service-id" : "terminal-service-id";
    c.edit_config([&](PeerConfig& config) { config.options[key] = opened.service_id; });
  });
}

}  // namespace

void voice_call_stop_take(SessionLoop& loop) { loop.voice_call_stop.reset(); }

void voice_call_closed_ui(const Session& session, std::string_view reason) {
  session.call("onVoiceCallClosed", nlohmann::json::array({std::string(reason)}));
}

asio::awaitable<void> send_close_reason(FramedStream& stream, std::string reason) {
  vqz::Message msg;
  msg.mut_misc().set_close_reason(std::move(reason));
  auto sent = co_await stream.send(base::proto::message_write_to_bytes(msg));
  if (!sent) LOG_DEBUG(kTarget, "Failed to send the close reason: {}", sent.error().message());
}

asio::awaitable<bool> io_loop_handle_message(SessionLoop& loop, base::proto::Bytes data,
                                             FramedStream& stream) {
  Session& s = loop.session;
  // A description far larger than any peer's is refused before it is parsed.
  if (auto bounded = check_description_frame(data.span()); !bounded) {
    co_return refuse_peer_description(s, bounded.error());
  }
  auto parsed = base::proto::parse_message_from_bytes(data);
  if (!parsed) {
    LOG_DEBUG(kTarget, "Frame dropped: {}", parsed.error().message());
    co_return true;
  }
  vqz::Message& msg = *parsed;
  if (auto bounded = check_description_size(msg, data.size()); !bounded) {
    co_return refuse_peer_description(s, bounded.error());
  }
  if (auto bounded = check_message_texts(msg); !bounded) {
    co_return refuse_peer_description(s, bounded.error());
  }
  switch (msg.union_case()) {
    case U::kNone:
      break;
    case U::kTestDelay:
      if (loop.hooks.probes)
        co_await loop.hooks.probes->test_delay(loop, std::move(msg.mut_test_delay()), stream);
      break;
    case U::kVideoFrame:
      if (loop.hooks.probes) loop.hooks.probes->on_video_frame(msg.video_frame(), data.size());
      if (!loop.first_video_frame) co_await handle_first_video_frame(loop, stream);
      route_video_frame(loop, std::move(msg.mut_video_frame()));
      break;
    case U::kLoginResponse:
      co_return co_await handle_login_response(loop, msg.login_response(), stream);
    case U::kHash: {
      vqz::Hash hash = msg.hash();
      std::string preset = s.password;
      co_await new_hash_login_future(s, std::move(hash), std::move(preset), stream);
      break;
    }
    case U::kAudioFrame:
      if (s.lc->read([](const SessionLoginConfig& c) { return c.audio_disabled(); })) break;
      queue_audio(loop, std::move(msg.mut_audio_frame()));
      break;
    case U::kCursorData:
      session_cursor_data(loop, msg.cursor_data());
      break;
    case U::kCursorPosition:
      session_set_cursor_position(s, msg.cursor_position());
      break;
    case U::kCursorId:
      session_cursor_id(loop, msg.cursor_id());
      break;
    case U::kClipboard:
    case U::kMultiClipboards: {
      if (s.lc->read([](const SessionLoginConfig& c) { return c.clipboard_blocked(); })) break;
      // The controlled side shares its clipboard only with a remote-control session it let in.
      // Before the login answer, or in a file-transfer, camera or terminal window (which offers
      // the user no switch to refuse it), the peer's content would replace what the user copied.
      if (!loop.peer_info_handled || !s.is_default()) {
        LOG_DEBUG(kTarget, "Ignored the peer's clipboard outside a logged-in remote control");
        break;
      }
      loop.initial_clipboard_sync_pending = false;
      if (msg.union_case() == U::kClipboard) {
        if (loop.hooks.clipboard)
          loop.hooks.clipboard->clipboard(loop, std::move(msg.mut_clipboard()));
      } else if (loop.hooks.clipboard) {
        loop.hooks.clipboard->multi_clipboards(loop, std::move(msg.mut_multi_clipboards()));
      }
      break;
    }
    case U::kFileAction:
      if (msg.file_action().has_send_confirm() && loop.hooks.files)
        co_return co_await loop.hooks.files->file_action(loop, std::move(msg.mut_file_action()),
                                                         stream);
      break;
    case U::kFileResponse:
      if (loop.hooks.files)
        co_return co_await loop.hooks.files->file_response(loop, std::move(msg.mut_file_response()),
                                                           stream);
      break;
    case U::kMisc:
      co_return handle_misc(loop, msg.misc());
    case U::kMessageBox:
      show_message_box(s, msg.message_box());
      break;
    case U::kVoiceCallRequest:
      handle_voice_call_request(loop, msg.voice_call_request());
      break;
    case U::kVoiceCallResponse:
      handle_voice_call_response(loop, msg.voice_call_response());
      break;
    case U::kPeerInfo:
      if (auto checked = check_peer_info(msg.peer_info()); !checked)
        co_return refuse_peer_description(s, checked.error());
      session_update_displays(s, msg.peer_info().displays);
      break;
    case U::kScreenshotResponse: {
      const auto& r = msg.screenshot_response();
      if (loop.hooks.screenshots)
        loop.hooks.screenshots->store(std::vector<std::uint8_t>(r.data.begin(), r.data.end()));
      session_show_screenshot(s, r.msg);
      break;
    }
    case U::kTerminalResponse:
      handle_terminal_response(loop, msg.terminal_response());
      break;
    // Handshake and login requests never come this way; input events, clipboard redirection,
    // side switches, second factors, screenshot and terminal requests, port-forward channels,
    // OS logins and the automation, process and window-visibility kinds are not for this side.
    default:
      break;
  }
  co_return true;
}

}  // namespace libquorvane::client
