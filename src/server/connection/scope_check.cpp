#include "src/server/connection/scope_check.h"

#include "libs/vqz_common/log/log.h"
#include "src/server/connection/audit.h"
#include "src/server/connection/close.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/session_scope.h"

namespace libquorvane::server::connection {

namespace {

using MK = vqz::Message::UnionCase;
using XK = vqz::Misc::UnionCase;

// The `Message` cases in schema order (the index is the kind).
constexpr std::array<MK, kMessageKinds> kMessageCases = {
    MK::kSignedId,
    MK::kPublicKey,
    MK::kTestDelay,
    MK::kVideoFrame,
    MK::kLoginRequest,
    MK::kLoginResponse,
    MK::kHash,
    MK::kMouseEvent,
    MK::kAudioFrame,
    MK::kCursorData,
    MK::kCursorPosition,
    MK::kCursorId,
    MK::kKeyEvent,
    MK::kClipboard,
    MK::kFileAction,
    MK::kFileResponse,
    MK::kMisc,
    MK::kCliprdr,
    MK::kMessageBox,
    MK::kSwitchSidesResponse,
    MK::kVoiceCallRequest,
    MK::kVoiceCallResponse,
    MK::kPeerInfo,
    MK::kPointerDeviceEvent,
    MK::kAuth2fa,
    MK::kMultiClipboards,
    MK::kScreenshotRequest,
    MK::kScreenshotResponse,
    MK::kTerminalAction,
    MK::kTerminalResponse,
    MK::kPortForwardChannel,
    MK::kOsLogin,
    MK::kUiAutomationRequest,
    MK::kUiAutomationResponse,
    MK::kProcessRequest,
    MK::kProcessResponse,
    MK::kWindowVisibilityRequest,
    MK::kWindowVisibilityResponse,
};

constexpr std::array<XK, kMiscKinds> kMiscCases = {
    XK::kChatMessage,
    XK::kSwitchDisplay,
    XK::kPermissionInfo,
    XK::kOption,
    XK::kAudioFormat,
    XK::kCloseReason,
    XK::kRefreshVideo,
    XK::kVideoReceived,
    XK::kBackNotification,
    XK::kRestartRemoteDevice,
    XK::kUac,
    XK::kForegroundWindowElevated,
    XK::kStopService,
    XK::kElevationRequest,
    XK::kElevationResponse,
    XK::kPortableServiceRunning,
    XK::kSwitchSidesRequest,
    XK::kSwitchBack,
    XK::kChangeResolution,
    XK::kPluginRequest,
    XK::kPluginFailure,
    XK::kFullSpeedFps,
    XK::kAutoAdjustFps,
    XK::kClientRecordStatus,
    XK::kCaptureDisplays,
    XK::kRefreshVideoDisplay,
    XK::kToggleVirtualDisplay,
    XK::kTogglePrivacyMode,
    XK::kSupportedEncoding,
    XK::kSelectedSid,
    XK::kChangeDisplayResolution,
    XK::kMessageQuery,
    XK::kFollowCurrentDisplay,
    XK::kRequestCursorData,
    XK::kQuitHost,
};

template <class Case, std::size_t N>
constexpr std::size_t index_of(const std::array<Case, N>& cases, Case c) {
  for (std::size_t i = 0; i < N; ++i)
    if (cases[i] == c) return i;
  return N;
}

// The field numbers run up to 1005 (`Message`) and 1000 (`Misc`): a dense map from number to
// kind index, with N for numbers that are no case.
template <class Case, std::size_t N, std::size_t Max>
constexpr std::array<std::uint8_t, Max + 1> number_map(const std::array<Case, N>& cases) {
  std::array<std::uint8_t, Max + 1> map{};
  for (auto& m : map) m = static_cast<std::uint8_t>(N);
  for (std::size_t i = 0; i < N; ++i)
    map[static_cast<std::size_t>(cases[i])] = static_cast<std::uint8_t>(i);
  return map;
}

constexpr auto kMessageNumbers = number_map<MK, kMessageKinds, 1005>(kMessageCases);
constexpr auto kMiscNumbers = number_map<XK, kMiscKinds, 1000>(kMiscCases);

constexpr std::size_t mk(MK c) { return index_of(kMessageCases, c); }
constexpr std::size_t xk(XK c) { return index_of(kMiscCases, c); }

template <class Case>
constexpr bool contains(std::initializer_list<Case> list, Case c) {
  for (Case x : list)
    if (x == c) return true;
  return false;
}

constexpr Scope message_cell(std::size_t row, MK c) {
  // In every type: the test delay, the login request and a `Misc` (whose close reason is in
  // scope everywhere; the `Misc` table decides the rest).
  if (c == MK::kTestDelay || c == MK::kLoginRequest || c == MK::kMisc)
    return c == MK::kMisc ? Scope::kMisc : Scope::kIn;
  auto in = [c](std::initializer_list<MK> list) {
    return contains<MK>(list, c) ? Scope::kIn : Scope::kOut;
  };
  switch (row) {
    case 0:
      return Scope::kIn;
    case 1:
      return in({MK::kClipboard, MK::kMultiClipboards, MK::kFileAction, MK::kFileResponse,
                 MK::kWindowVisibilityRequest});
    case 2:
      return in({MK::kPortForwardChannel});
    case 3:
      return in({MK::kClipboard, MK::kMultiClipboards, MK::kMouseEvent, MK::kAudioFrame,
                 MK::kKeyEvent, MK::kVoiceCallRequest, MK::kVoiceCallResponse,
                 MK::kPointerDeviceEvent, MK::kScreenshotRequest});
    case 4:
      return in({MK::kClipboard, MK::kMultiClipboards, MK::kTerminalAction, MK::kProcessRequest,
                 MK::kWindowVisibilityRequest});
    default:
      return Scope::kOut;
  }
}

constexpr Scope misc_cell(std::size_t row, XK c) {
  if (c == XK::kCloseReason) return Scope::kIn;
  auto in = [c](std::initializer_list<XK> list) {
    return contains<XK>(list, c) ? Scope::kIn : Scope::kOut;
  };
  // The always-allowed refreshes, for the kinds that take them.
  const bool refresh = c == XK::kRefreshVideo || c == XK::kRefreshVideoDisplay;
  switch (row) {
    case 0:
      return Scope::kIn;
    case 1:
      if (c == XK::kOption) return Scope::kOptionAlwaysAllowed;
      return refresh ? Scope::kIn : in({XK::kQuitHost});
    case 2:
      if (c == XK::kOption) return Scope::kOptionAlwaysAllowed;
      return refresh ? Scope::kIn : Scope::kOut;
    case 3:
      if (c == XK::kOption) return Scope::kOptionCameraFilter;
      return in({XK::kChatMessage, XK::kSwitchDisplay, XK::kAudioFormat, XK::kRefreshVideo,
                 XK::kVideoReceived, XK::kChangeResolution, XK::kClientRecordStatus,
                 XK::kCaptureDisplays, XK::kRefreshVideoDisplay, XK::kToggleVirtualDisplay,
                 XK::kTogglePrivacyMode, XK::kChangeDisplayResolution, XK::kMessageQuery});
    case 4:
      if (c == XK::kOption) return Scope::kOptionTerminalFilter;
      return refresh ? Scope::kIn : in({XK::kChatMessage, XK::kQuitHost});
    default:
      return Scope::kOut;
  }
}

using MessageTable = std::array<std::array<Scope, kMessageKinds>, kScopeRows>;
using MiscTable = std::array<std::array<Scope, kMiscKinds>, kScopeRows>;

constexpr MessageTable kMessageScope = [] {
  MessageTable t{};
  for (std::size_t r = 0; r < kScopeRows; ++r)
    for (std::size_t k = 0; k < kMessageKinds; ++k) t[r][k] = message_cell(r, kMessageCases[k]);
  return t;
}();

constexpr MiscTable kMiscScope = [] {
  MiscTable t{};
  for (std::size_t r = 0; r < kScopeRows; ++r)
    for (std::size_t k = 0; k < kMiscKinds; ++k) t[r][k] = misc_cell(r, kMiscCases[k]);
  return t;
}();

// The kinds whose violation carries their own name; the others are "message.other".
constexpr std::array<std::string_view, kMessageKinds> kMessageViolations = [] {
  std::array<std::string_view, kMessageKinds> names{};
  for (auto& n : names) n = "message.other";
  names[mk(MK::kMouseEvent)] = "mouse_event";
  names[mk(MK::kAudioFrame)] = "audio_frame";
  names[mk(MK::kKeyEvent)] = "key_event";
  names[mk(MK::kClipboard)] = "clipboard";
  names[mk(MK::kFileAction)] = "file_action";
  names[mk(MK::kFileResponse)] = "file_response";
  names[mk(MK::kVoiceCallRequest)] = "voice_call_request";
  names[mk(MK::kVoiceCallResponse)] = "voice_call_response";
  names[mk(MK::kPointerDeviceEvent)] = "pointer_device_event";
  names[mk(MK::kMultiClipboards)] = "multi_clipboards";
  names[mk(MK::kScreenshotRequest)] = "screenshot_request";
  names[mk(MK::kScreenshotResponse)] = "screenshot_response";
  names[mk(MK::kTerminalAction)] = "terminal_action";
  names[mk(MK::kTerminalResponse)] = "terminal_response";
  names[mk(MK::kPortForwardChannel)] = "port_forward_channel";
  names[mk(MK::kOsLogin)] = "os_login";
  names[mk(MK::kProcessRequest)] = "process_request";
  names[mk(MK::kWindowVisibilityRequest)] = "window_visibility_request";
  names[mk(MK::kWindowVisibilityResponse)] = "window_visibility_response";
  return names;
}();

constexpr std::array<std::string_view, kMiscKinds> kMiscViolations = [] {
  std::array<std::string_view, kMiscKinds> names{};
  for (auto& n : names) n = "misc.other";
  names[xk(XK::kChatMessage)] = "misc.chat_message";
  names[xk(XK::kSwitchDisplay)] = "misc.switch_display";
  names[xk(XK::kOption)] = "misc.option";
  names[xk(XK::kAudioFormat)] = "misc.audio_format";
  names[xk(XK::kSwitchSidesRequest)] = "misc.switch_sides_request";
  names[xk(XK::kChangeResolution)] = "misc.change_resolution";
  names[xk(XK::kClientRecordStatus)] = "misc.client_record_status";
  names[xk(XK::kCaptureDisplays)] = "misc.capture_displays";
  names[xk(XK::kToggleVirtualDisplay)] = "misc.toggle_virtual_display";
  names[xk(XK::kTogglePrivacyMode)] = "misc.toggle_privacy_mode";
  names[xk(XK::kSelectedSid)] = "misc.selected_sid";
  names[xk(XK::kChangeDisplayResolution)] = "misc.change_display_resolution";
  names[xk(XK::kMessageQuery)] = "misc.message_query";
  names[xk(XK::kFollowCurrentDisplay)] = "misc.follow_current_display";
  names[xk(XK::kQuitHost)] = "misc.quit_host";
  return names;
}();

// The tables and name lists cover every kind.
static_assert(mk(MK::kWindowVisibilityResponse) == kMessageKinds - 1);
static_assert(xk(XK::kQuitHost) == kMiscKinds - 1);
static_assert(kMessageScope[1][mk(MK::kClipboard)] == Scope::kIn);
static_assert(kMiscScope[3][xk(XK::kQuitHost)] == Scope::kOut);

constexpr std::string_view kAuthTypeViolation = "session.auth_type";

}  // namespace

const std::array<std::string_view, kMessageKinds> kMessageKindNames = {
    "signed_id",
    "public_key",
    "test_delay",
    "video_frame",
    "login_request",
    "login_response",
    "hash",
    "mouse_event",
    "audio_frame",
    "cursor_data",
    "cursor_position",
    "cursor_id",
    "key_event",
    "clipboard",
    "file_action",
    "file_response",
    "misc",
    "cliprdr",
    "message_box",
    "switch_sides_response",
    "voice_call_request",
    "voice_call_response",
    "peer_info",
    "pointer_device_event",
    "auth_2fa",
    "multi_clipboards",
    "screenshot_request",
    "screenshot_response",
    "terminal_action",
    "terminal_response",
    "port_forward_channel",
    "os_login",
    "ui_automation_request",
    "ui_automation_response",
    "process_request",
    "process_response",
    "window_visibility_request",
    "window_visibility_response",
};

const std::array<std::string_view, kMiscKinds> kMiscKindNames = {
    "chat_message",
    "switch_display",
    "permission_info",
    "option",
    "audio_format",
    "close_reason",
    "refresh_video",
    "video_received",
    "back_notification",
    "restart_remote_device",
    "uac",
    "foreground_window_elevated",
    "stop_service",
    "elevation_request",
    "elevation_response",
    "portable_service_running",
    "switch_sides_request",
    "switch_back",
    "change_resolution",
    "plugin_request",
    "plugin_failure",
    "full_speed_fps",
    "auto_adjust_fps",
    "client_record_status",
    "capture_displays",
    "refresh_video_display",
    "toggle_virtual_display",
    "toggle_privacy_mode",
    "supported_encoding",
    "selected_sid",
    "change_display_resolution",
    "message_query",
    "follow_current_display",
    "request_cursor_data",
    "quit_host",
};

std::optional<std::size_t> message_kind_index(vqz::Message::UnionCase kind) {
  const auto n = static_cast<std::size_t>(kind);
  if (n >= kMessageNumbers.size() || kMessageNumbers[n] >= kMessageKinds) return std::nullopt;
  return kMessageNumbers[n];
}

std::optional<std::size_t> misc_kind_index(vqz::Misc::UnionCase kind) {
  const auto n = static_cast<std::size_t>(kind);
  if (n >= kMiscNumbers.size() || kMiscNumbers[n] >= kMiscKinds) return std::nullopt;
  return kMiscNumbers[n];
}

std::string_view auth_type_name(std::uint8_t type) {
  switch (type) {
    case 0:
      return "remote";
    case 1:
      return "file_transfer";
    case 2:
      return "port_forward";
    case 3:
      return "view_camera";
    case 4:
      return "terminal";
    default:
      return "unknown";
  }
}

Scope message_scope(std::uint8_t type, std::size_t kind) {
  return kMessageScope[scope_row(type)][kind];
}

Scope misc_scope(std::uint8_t type, std::size_t kind) { return kMiscScope[scope_row(type)][kind]; }

bool is_always_allowed_misc(const vqz::Message& message) {
  if (!message.has_misc()) return false;
  const auto& misc = message.misc();
  if (misc.has_refresh_video() || misc.has_refresh_video_display()) return true;
  if (!misc.has_option()) return false;
  const auto& option = misc.option();
  if (!option.supported_decoding.has_value()) return false;
  vqz::OptionMessage others = option;
  others.supported_decoding.reset();
  others.mutable_extras() = base::proto::Extras{};
  return others == vqz::OptionMessage{};
}

std::optional<std::string_view> out_of_scope_message_name(std::uint8_t type,
                                                          const vqz::Message& message) {
  const std::size_t row = scope_row(type);
  const auto kind = message_kind_index(message.union_case());
  if (!kind) {
    // No variant (or one this build cannot name, which it treats alike).
    if (row == 0) return std::nullopt;
    return row == 5 ? kAuthTypeViolation : std::string_view("empty");
  }
  const Scope top = kMessageScope[row][*kind];
  if (top == Scope::kIn) return std::nullopt;
  if (top == Scope::kOut) return row == 5 ? kAuthTypeViolation : kMessageViolations[*kind];

  const auto& misc = message.misc();
  const auto variant = misc_kind_index(misc.union_case());
  if (!variant) {
    if (row == 0) return std::nullopt;
    return row == 5 ? kAuthTypeViolation : std::string_view("misc.empty");
  }
  const std::string_view name = row == 5 ? kAuthTypeViolation : kMiscViolations[*variant];
  switch (kMiscScope[row][*variant]) {
    case Scope::kIn:
      return std::nullopt;
    case Scope::kOptionAlwaysAllowed:
      if (is_always_allowed_misc(message)) return std::nullopt;
      return name;
    case Scope::kOptionCameraFilter:
      if (!filter_view_camera_options(misc.option()).rejected) return std::nullopt;
      return name;
    case Scope::kOptionTerminalFilter:
      if (is_always_allowed_misc(message) || !filter_terminal_options(misc.option()).rejected)
        return std::nullopt;
      return name;
    default:
      return name;
  }
}

nlohmann::json scope_alarm_info(const Connection& conn, std::string_view violation) {
  const vqz::LoginRequest empty;
  const auto& lr = conn.login_request ? *conn.login_request : empty;
  return nlohmann::json{{"id", lr.my_id},
                        {"name", lr.my_name},
                        {"ip", conn.ip},
                        {"conn_type", auth_type_name(conn.authorized_type)},
                        {"message", violation}};
}

void alarm_scope_violation(Connection& conn, std::string_view violation) {
  post_alarm_audit(conn.audit, kAlarmScopeViolation, scope_alarm_info(conn, violation));
}

asio::awaitable<bool> handle_scope_violation(Connection& conn, std::string_view violation,
                                             const ScopeActions& actions) {
  const std::string_view type = auth_type_name(conn.authorized_type);
  if (conn.dispatch.first_report(violation)) {
    LOG_WARN(kTarget, "Received out-of-scope message in {} session: {}", type, violation);
    if (conn.option(kAllowScopeAlarmOption) == "Y") actions.alarm(conn, violation);
  } else {
    LOG_DEBUG(kTarget, "Received repeated out-of-scope message in {} session: {}", type, violation);
  }
  if (conn.option(kAllowScopeCloseOption) != "Y") co_return true;
  vqz::Message reason;
  reason.mut_misc().set_close_reason(std::string(kScopeViolationPeerReason));
  co_await send_message(conn, reason);
  co_await actions.close(conn, kScopeViolationClose, true);
  co_return false;
}

}  // namespace libquorvane::server::connection
