#include "src/server/connection/session_options.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/base/proto/debug_form.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/connection/cm_commands.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/peer_version.h"
#include "src/server/connection/privacy_off.h"
#include "src/server/connection/voice_call.h"

namespace libquorvane::server::connection {
namespace {

using Bool = vqz::OptionMessage_BoolOption;
using Kind = interfaces::ImageQualityChoice::Kind;
using BlockState = vqz::BackNotification_BlockInputState;

// No or Yes: the field sets the flag; NotSet (or a value no peer should send) leaves it.
bool is_set(Bool value) { return value == Bool::No || value == Bool::Yes; }

// Records a set field in `flag`; whether it was set.
bool record(Bool value, bool& flag) {
  if (!is_set(value)) return false;
  flag = value == Bool::Yes;
  return true;
}

vqz::Message block_input_refusal(bool on) {
  vqz::BackNotification notice;
  notice.set_block_input_state(on ? BlockState::BlkOnFailed : BlockState::BlkOffFailed);
  notice.details = kNoPermission;
  vqz::Message message;
  message.mut_misc().set_back_notification(std::move(notice));
  return message;
}

vqz::Message show_my_cursor_box() {
  vqz::Message message;
  vqz::MessageBox& box = message.mut_message_box();
  box.msgtype = "nook-nocancel-hasclose";
  box.title = kShowMyCursorTitle;
  box.text = kShowMyCursorUnsupported;
  return message;
}

std::string cursor_overlay_name(std::int32_t conn_id) { return fmt::format("{}-cursor", conn_id); }

// The terminal service of the session keeps its terminals after the connection, or not.
void set_terminal_persistent(Connection& conn) {
  const std::string& id = conn.login.terminal_service_id;
  if (id.empty() || !conn.deps.terminal_services) return;
  conn.deps.terminal_services->set_persistent(id, conn.terminal_persistent);
}

asio::awaitable<void> show_my_cursor(Connection& conn, bool on) {
  interfaces::CursorOverlay* overlay = conn.deps.cursor_overlay.get();
  if (!overlay) co_return;
  if (!overlay->is_x11() && !overlay->xwayland_available()) {
    if (on) co_await send_message(conn, show_my_cursor_box());
    co_return;
  }
  const std::string name = cursor_overlay_name(conn.id);
  if (on)
    overlay->start(name);
  else
    overlay->end(name);
}

}  // namespace

std::optional<interfaces::ImageQualityChoice> image_quality_choice(
    const vqz::OptionMessage& options) {
  switch (options.image_quality) {
    case vqz::ImageQuality::Low:
      return interfaces::ImageQualityChoice{Kind::kLow, 0.5};
    case vqz::ImageQuality::Balanced:
      return interfaces::ImageQualityChoice{Kind::kBalanced, 0.67};
    case vqz::ImageQuality::Best:
      return interfaces::ImageQualityChoice{Kind::kBest, 1.5};
    case vqz::ImageQuality::NotSet:
      if (options.custom_image_quality <= 0) return std::nullopt;
      // The presets' own numbers in the custom field name the presets.
      switch (options.custom_image_quality) {
        case static_cast<std::int32_t>(vqz::ImageQuality::Low):
          return interfaces::ImageQualityChoice{Kind::kLow, 0.5};
        case static_cast<std::int32_t>(vqz::ImageQuality::Balanced):
          return interfaces::ImageQualityChoice{Kind::kBalanced, 0.67};
        case static_cast<std::int32_t>(vqz::ImageQuality::Best):
          return interfaces::ImageQualityChoice{Kind::kBest, 1.5};
        default:
          break;
      }
      {
        const auto bits = (static_cast<std::uint32_t>(options.custom_image_quality) >> 8) & 0xFFF;
        const double ratio = std::clamp(bits * 2 / 100.0, 0.2, 40.0);
        return interfaces::ImageQualityChoice{Kind::kCustom, ratio};
      }
  }
  return std::nullopt;
}

asio::awaitable<void> update_options(Connection& conn, const vqz::OptionMessage& options) {
  // A peer's record: its unknown fields alone could make the full form many times the frame.
  LOG_INFO(kTarget, "Option update: {}", base::proto::debug_prefix(options));
  interfaces::Video* video = conn.deps.video.get();

  if (video) {
    if (auto choice = image_quality_choice(options)) {
      video->set_image_quality(conn.id, *choice, wall_ms(conn));
    }
    if (options.custom_fps >= 1 && options.custom_fps <= 120) {
      video->set_custom_fps(conn.id, static_cast<std::uint32_t>(options.custom_fps));
    }
    if (options.supported_decoding) video->update_decoding(conn.id, *options.supported_decoding);
  }

  record(options.lock_after_session_end, conn.lock_after_session_end);
  if (record(options.show_remote_cursor, conn.show_remote_cursor)) {
    set_service_subscription(conn, "mouse_cursor", cursor_service_on(conn));
    set_service_subscription(conn, "mouse_pos", conn.show_remote_cursor);
  }
  record(options.follow_remote_cursor, conn.cursor_relay);
  if (record(options.follow_remote_window, conn.follow_remote_window)) {
    set_service_subscription(conn, "window_focus", conn.follow_remote_window);
  }
  if (record(options.disable_audio, conn.disable_audio)) {
    const bool on = audio_service_on(conn);
    // A camera view hears this computer only during a voice call.
    if (!on || conn.authorized_type != raii::kTypeViewCamera || conn.voice_call_active) {
      set_service_subscription(conn, "audio", on);
    }
  }
  if (record(options.disable_clipboard, conn.disable_clipboard)) {
    set_service_subscription(conn, "clipboard", clipboard_service_on(conn));
  }
  if (record(options.disable_keyboard, conn.disable_keyboard)) {
    set_service_subscription(conn, "clipboard", clipboard_service_on(conn));
    set_service_subscription(conn, "mouse_cursor", cursor_service_on(conn));
  }

  // Peers from 1.2.4 on switch privacy mode with their own message.
  if (is_set(options.privacy_mode) && conn.keyboard &&
      !peer_version_at_least(conn.peer_version(), "1.2.4")) {
    if (options.privacy_mode == Bool::Yes) {
      if (conn.privacy_mode && conn.deps.session_services) {
        conn.deps.session_services->privacy_mode_on(privacy_on_request(conn, ""));
      }
    } else {
      co_await handle_privacy_off(conn, "");
    }
  }

  if (is_set(options.block_input)) {
    const bool on = options.block_input == Bool::Yes;
    if (conn.keyboard && conn.block_input) {
      conn.input_tx.send(interfaces::BlockInput{on});
    } else {
      co_await send_message(conn, block_input_refusal(on));
    }
  }

  if (record(options.terminal_persistent, conn.terminal_persistent)) set_terminal_persistent(conn);

  if (record(options.show_my_cursor, conn.show_my_cursor)) {
    co_await show_my_cursor(conn, conn.show_my_cursor);
  }
}

}  // namespace libquorvane::server::connection
