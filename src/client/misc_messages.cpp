#include "src/client/misc_messages.h"

#include "libs/base/proto/debug_form.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/peer_support.h"
#include "src/client/video_routing.h"

namespace libquorvane::client {

namespace {

constexpr const char* kTarget = "libquorvane::client::io_loop";
using Prv = vqz::BackNotification_PrivacyModeState;
using Blk = vqz::BackNotification_BlockInputState;
using Perm = vqz::PermissionInfo_Permission;

void set_permission_ui(const Session& s, std::string_view name, bool enabled) {
  s.call("setPermission", nlohmann::json::array({std::string(name), enabled}));
}

// `uac` and `foreground_window_elevated`: the prompt while keyboard input is permitted, else its
// withdrawal.
void elevation_prompt(const Session& s, bool value, std::string_view type, std::string_view title,
                      std::string_view text) {
  if (value && s.keyboard->get()) {
    s.msgbox(type, title, text, "");
  } else {
    s.call("cancel_msgbox", nlohmann::json::array({fmt::format("{}-{}-{}-", type, title, text)}));
  }
}

// Loads the peer's settings afresh, lets `change` edit them and stores them through the record.
template <class F>
void edit_peer_settings(const Session& s, F&& change) {
  s.lc->write([&](SessionLoginConfig& c) { c.edit_config(change); });
}

void peer_privacy_off(const Session& s) {
  edit_peer_settings(s, [](PeerConfig& c) { c.privacy_mode = false; });
  s.call("updatePrivacyMode");
}

std::string details_or(const vqz::BackNotification& n, std::string_view fallback) {
  return n.details.empty() ? std::string(fallback) : n.details;
}

bool handle_permission(SessionLoop& loop, const vqz::PermissionInfo& info) {
  const Session& s = loop.session;
  const auto number = static_cast<std::int32_t>(info.permission);
  LOG_INFO(kTarget, "Change permission {} -> {}", number, info.enabled);
  auto permission = vqz::permission_info_permission_from_i32(number);
  if (!permission) return true;
  switch (*permission) {
    case Perm::Keyboard:
      s.keyboard->set(info.enabled);
      set_permission_ui(s, "keyboard", info.enabled);
      break;
    case Perm::Clipboard:
      s.clipboard->set(info.enabled);
      set_permission_ui(s, "clipboard", info.enabled);
      break;
    case Perm::Audio:
      set_permission_ui(s, "audio", info.enabled);
      break;
    case Perm::File:
      s.file_transfer->set(info.enabled);
      if (!info.enabled && s.is_file_transfer()) break;
      set_permission_ui(s, "file", info.enabled);
      break;
    case Perm::Restart:
      set_permission_ui(s, "restart", info.enabled);
      break;
    case Perm::Recording:
      s.lc->write([&](SessionLoginConfig& c) { c.record_permission = info.enabled; });
      update_record_status(loop);
      set_permission_ui(s, "recording", info.enabled);
      break;
    case Perm::BlockInput:
      set_permission_ui(s, "block_input", info.enabled);
      break;
    case Perm::PrivacyMode:
      set_permission_ui(s, "privacy_mode", info.enabled);
      break;
  }
  return true;
}

void handle_switch_display(SessionLoop& loop, const vqz::SwitchDisplay& sd) {
  const Session& s = loop.session;
  // 1. The session takes the switch: the page, then the display's custom resolution, kept only
  // when it is what this side asked for within the last 15 seconds.
  // The page takes the index of the display now shown; its geometry follows in "setDisplay".
  s.call("switchDisplay", nlohmann::json::array({sd.display}));
  const std::int32_t ow = sd.original_resolution ? sd.original_resolution->width : 0;
  const std::int32_t oh = sd.original_resolution ? sd.original_resolution->height : 0;
  if (sd.width == ow && sd.height == oh) {
    save_custom_resolution(*s.lc, sd.display, std::nullopt);
  } else {
    std::lock_guard lock(s.last_display_change->mutex);
    const auto& change = s.last_display_change->value;
    const auto now = std::chrono::steady_clock::now();
    const bool asked = change.display == sd.display &&
                       (now - change.time < std::chrono::seconds(15) || now < change.time) &&
                       change.width == sd.width && change.height == sd.height;
    save_custom_resolution(*s.lc, sd.display,
                           asked ? std::optional(std::pair(sd.width, sd.height)) : std::nullopt);
  }
  // 2.
  auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(sd.display));
  if (auto* entry = video_handler_find(loop, index)) entry->sender.send(MediaReset{});
  // 3.
  double scale = s.lc->read([&](const SessionLoginConfig& c) {
    if (!c.peer_info || sd.display < 0 ||
        static_cast<std::size_t>(sd.display) >= c.peer_info->displays.size())
      return 1.0;
    return c.peer_info->displays[static_cast<std::size_t>(sd.display)].scale;
  });
  // 4.
  if (sd.width > 0 && sd.height > 0) {
    s.call("setDisplay",
           set_display_args(sd.x, sd.y, sd.width, sd.height, sd.cursor_embedded, scale));
  }
}

}  // namespace

bool handle_back_notification(SessionLoop& loop, const vqz::BackNotification& n) {
  const Session& s = loop.session;
  if (n.has_privacy_mode_state()) {
    auto state = vqz::back_notification_privacy_mode_state_from_i32(
        static_cast<std::int32_t>(n.privacy_mode_state()));
    if (!state) return true;
    switch (*state) {
      case Prv::PrvStateUnknown:
        break;
      case Prv::PrvOnByOther:
        s.msgbox("error", "Connecting...", "Someone turns on privacy mode, exit");
        return false;
      case Prv::PrvNotSupported:
        s.msgbox("custom-error", "Privacy mode", "Unsupported");
        peer_privacy_off(s);
        break;
      case Prv::PrvOnSucceeded: {
        s.msgbox("custom-nocancel", "Privacy mode", "Enter privacy mode");
        std::string key = n.impl_key.empty() ? "privacy_mode_impl_mag" : n.impl_key;
        edit_peer_settings(s, [&](PeerConfig& c) {
          c.privacy_mode = true;
          c.options["privacy-mode-impl-key"] = key;
        });
        s.call("updatePrivacyMode");
        break;
      }
      case Prv::PrvOnFailedDenied:
        s.msgbox("custom-error", "Privacy mode", "Peer denied");
        peer_privacy_off(s);
        break;
      case Prv::PrvOnFailedPlugin:
      case Prv::PrvOnFailed:
        s.msgbox("custom-error", "Privacy mode", details_or(n, "Failed"));
        peer_privacy_off(s);
        break;
      case Prv::PrvOffSucceeded:
        s.msgbox("custom-nocancel", "Privacy mode", "Exit privacy mode");
        peer_privacy_off(s);
        break;
      case Prv::PrvOffByPeer:
        s.msgbox("custom-error", "Privacy mode", "Peer exit");
        peer_privacy_off(s);
        break;
      case Prv::PrvOffFailed:
        s.msgbox("custom-error", "Privacy mode", details_or(n, "Failed to turn off"));
        break;
      case Prv::PrvOffUnknown:
        s.msgbox("custom-error", "Privacy mode", "Turned off");
        peer_privacy_off(s);
        break;
    }
    return true;
  }
  if (n.has_block_input_state()) {
    auto state = vqz::back_notification_block_input_state_from_i32(
        static_cast<std::int32_t>(n.block_input_state()));
    if (!state) return true;
    switch (*state) {
      case Blk::BlkStateUnknown:
        break;
      case Blk::BlkOnSucceeded:
        s.call("updateBlockInputState", nlohmann::json::array({true}));
        break;
      case Blk::BlkOnFailed:
        s.msgbox("custom-error", "Block user input", details_or(n, "Failed"));
        s.call("updateBlockInputState", nlohmann::json::array({false}));
        break;
      case Blk::BlkOffSucceeded:
        s.call("updateBlockInputState", nlohmann::json::array({false}));
        break;
      case Blk::BlkOffFailed:
        s.msgbox("custom-error", "Unblock user input", details_or(n, "Failed"));
        break;
    }
  }
  return true;
}

bool handle_misc(SessionLoop& loop, const vqz::Misc& misc) {
  const Session& s = loop.session;
  using U = vqz::Misc::UnionCase;
  switch (misc.union_case()) {
    case U::kChatMessage:
      s.call("newMessage", nlohmann::json::array({misc.chat_message().text}));
      break;
    case U::kSwitchDisplay:
      handle_switch_display(loop, misc.switch_display());
      break;
    case U::kPermissionInfo:
      return handle_permission(loop, misc.permission_info());
    case U::kAudioFormat:
      queue_audio(loop, misc.audio_format());
      break;
    case U::kCloseReason:
      loop.closed_by_peer = true;
      s.msgbox("error", "Connection Error", misc.close_reason());
      return false;
    case U::kBackNotification:
      return handle_back_notification(loop, misc.back_notification());
    case U::kUac:
      elevation_prompt(s, misc.uac(), "custom-uac-nocancel", "Prompt",
                       "Please wait for confirmation of UAC...");
      break;
    case U::kForegroundWindowElevated:
      elevation_prompt(s, misc.foreground_window_elevated(), "custom-elevated-foreground-nocancel",
                       "Prompt", "elevated_foreground_window_tip");
      break;
    case U::kElevationResponse:
      if (misc.elevation_response().empty()) {
        s.msgbox("wait-uac", "", "");
      } else {
        s.call("cancel_msgbox", nlohmann::json::array({"wait-uac"}));
        s.msgbox("elevation-error", "Elevation Error", misc.elevation_response());
      }
      break;
    case U::kPortableServiceRunning:
      if (misc.portable_service_running() && loop.elevation_requested)
        s.msgbox("custom-nocancel-success", "Successful", "Elevate successfully");
      break;
    case U::kSupportedEncoding:
      LOG_INFO(kTarget, "update supported encoding:{}",
               base::proto::debug_prefix(misc.supported_encoding()));
      s.lc->write([&](SessionLoginConfig& c) { c.supported_encoding = misc.supported_encoding(); });
      break;
    case U::kFollowCurrentDisplay:
      s.call("setCurrentDisplay", nlohmann::json::array({misc.follow_current_display()}));
      break;
    default:
      break;
  }
  return true;
}

}  // namespace libquorvane::client
