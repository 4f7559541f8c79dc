#include "src/server/connection/dispatch.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/vqz_common/log/log.h"
#include "src/ipc/data/data.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/cm_notices.h"
#include "src/server/connection/connection_ops.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/handoffs.h"
#include "src/server/connection/input_rules.h"
#include "src/server/connection/logon_services.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/privacy_off.h"
#include "src/server/connection/scope_check.h"
#include "src/server/connection/session_options.h"
#include "src/server/connection/sources.h"
#include "src/server/connection/voice_call.h"

namespace libquorvane::server::connection {

namespace {

using MK = vqz::Message::UnionCase;
using XK = vqz::Misc::UnionCase;

constexpr std::uint8_t kTypeRemote = 0;
constexpr std::uint8_t kTypeViewCamera = 3;

bool agent(const Connection& conn) {
  return conn.login_request && conn.login_request->agent_connection;
}

// A remote-desktop session (no file transfer, no port forward, no camera view, no terminal).
bool remote_control(const Connection& conn) {
  return !conn.is_file_transfer && !conn.port_forward && !conn.is_view_camera && !conn.is_terminal;
}

bool clipboard_allowed(const Connection& conn) {
  return conn.authorized_type == kTypeRemote && conn.clipboard && !conn.disable_clipboard;
}

bool video_refresh_allowed(const Connection& conn) {
  return conn.authorized_type == kTypeRemote || conn.authorized_type == kTypeViewCamera;
}

void move_auto_disconnect(Connection& conn) {
  if (conn.auto_disconnect_since) conn.auto_disconnect_since = conn.time().now();
}

std::int64_t unix_ms(const Connection& conn) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             conn.time().wall_now().time_since_epoch())
      .count();
}

void apply_clipboards(Connection& conn, std::vector<vqz::Clipboard> clipboards) {
  if (!clipboard_allowed(conn) || !conn.deps.session_services) return;
  conn.deps.session_services->apply_clipboards(std::move(clipboards));
}

// A terminal connection's shell runs with this program's account unless its service belongs to
// the desktop user's session.
interfaces::ProcessRunOrigin process_run_origin(const Connection& conn) {
  const bool terminal = conn.authorized_type == raii::kTypeTerminal;
  bool own_account = false;
  if (terminal && conn.deps.terminal_services && !conn.login.terminal_service_id.empty()) {
    own_account =
        !conn.deps.terminal_services->belongs_to_user_session(conn.login.terminal_service_id)
             .value_or(false);
  }
  return {conn.id, conn.subscriber.main, terminal, own_account};
}

void handle_screenshot_request(Connection& conn, const vqz::ScreenshotRequest& request,
                               const DispatchRoutes& routes) {
  if (conn.deps.host_views) {
    conn.deps.host_views->log_activity(
        conn.id,
        interfaces::ActivityAction{agent(conn), interfaces::ScreenCapture{request.display}});
  }
  if (!conn.subscriber.main) return;
  if (conn.deps.session_services) {
    conn.deps.session_services->register_screenshot(conn.is_view_camera, request.display,
                                                    request.sid, conn.subscriber.main);
  }
  routes.refresh_video(conn, request.display);
}

void restart_device(Connection& conn) {
  if (!conn.restart || !conn.deps.session_services) return;
  for (int i = 0; i < interfaces::SessionServices::kRestartRequests; ++i) {
    auto done = conn.deps.session_services->restart(i);
    if (done) {
      LOG_INFO(kTarget, "Restart by the peer");
    } else {
      LOG_ERROR(kTarget, "Failed to restart: {}", done.error().message());
    }
  }
}

asio::awaitable<void> quit_host(Connection& conn) {
  if (!conn.deps.session_services) co_return;
  auto refusal = conn.deps.session_services->remote_quit_refusal(conn.id, agent(conn));
  if (!refusal) {
    conn.deps.session_services->quit_host();
    co_return;
  }
  vqz::Message box;
  auto& m = box.mut_message_box();
  m.msgtype = std::string(kQuitRefusedType);
  m.title = std::string(kQuitRefusedTitle);
  m.text = std::move(*refusal);
  co_await send_message(conn, box);
}

asio::awaitable<void> update_session_options(Connection& conn, const vqz::OptionMessage& options,
                                             const DispatchRoutes& routes) {
  if (conn.authorized_type != kTypeRemote) {
    if (auto filter = filter_options_for_type(conn.authorized_type, options)) {
      if (filter->has_content) co_await routes.update_options(conn, filter->filtered);
      co_return;
    }
  }
  co_await routes.update_options(conn, options);
}

asio::awaitable<void> send_display_info(Connection& conn, std::int32_t display) {
  if (!conn.deps.session_services) co_return;
  if (auto info = conn.deps.session_services->display_info(display, conn.is_view_camera))
    co_await send_message(conn, *info);
}

void change_resolution(Connection& conn, std::optional<std::int32_t> display,
                       std::optional<vqz::Resolution> resolution) {
  if (conn.is_view_camera || !conn.deps.session_services) return;
  conn.deps.session_services->change_resolution(conn.current_display, display,
                                                std::move(resolution));
}

asio::awaitable<void> send_cursor_data(Connection& conn, std::uint64_t id) {
  const bool input_allowed = conn.keyboard && !conn.disable_keyboard;
  if (!remote_control(conn) || !(input_allowed || conn.show_remote_cursor)) co_return;
  if (!conn.deps.session_services) co_return;
  if (auto cursor = conn.deps.session_services->cursor_data(id)) {
    vqz::Message message;
    message.set_cursor_data(std::move(*cursor));
    co_await send_message(conn, message);
  }
}

// The `Misc` variants handled without waiting; false for those that wait (they send to the
// peer or hand to a handler that does).
bool misc_at_once(Connection& conn, const vqz::Misc& misc, const DispatchRoutes& routes) {
  switch (misc.union_case()) {
    case XK::kSwitchDisplay:
    case XK::kOption:
    case XK::kMessageQuery:
    case XK::kRequestCursorData:
    case XK::kQuitHost:
      return false;
    case XK::kTogglePrivacyMode: {
      if (conn.is_view_camera) return true;
      const auto& toggle = misc.toggle_privacy_mode();
      if (!toggle.on) return false;
      if (conn.deps.session_services)
        conn.deps.session_services->privacy_mode_on(privacy_on_request(conn, toggle.impl_key));
      return true;
    }
    case XK::kChatMessage:
      send_to_cm(conn.to_cm_tx, ipc::Data{ipc::data::ChatMessage{misc.chat_message().text}});
      conn.disconnect_notice = true;
      move_auto_disconnect(conn);
      return true;
    case XK::kAudioFormat:
      if (!conn.disable_audio) routes.audio_format(conn, misc.audio_format());
      return true;
    case XK::kRefreshVideo:
      if (!video_refresh_allowed(conn)) return true;
      if (misc.refresh_video()) routes.refresh_video(conn, std::nullopt);
      move_auto_disconnect(conn);
      return true;
    case XK::kVideoReceived:
      if (conn.deps.session_services)
        conn.deps.session_services->video_received(conn.id, unix_ms(conn));
      return true;
    case XK::kRestartRemoteDevice:
      restart_device(conn);
      return true;
    case XK::kChangeResolution:
      change_resolution(conn, std::nullopt, misc.change_resolution());
      return true;
    case XK::kAutoAdjustFps:
      routes.qos_auto_fps(conn, misc.auto_adjust_fps());
      return true;
    case XK::kClientRecordStatus:
      routes.qos_record(conn, misc.client_record_status());
      return true;
    case XK::kCaptureDisplays:
      routes.capture_displays(conn, misc.capture_displays());
      return true;
    case XK::kRefreshVideoDisplay:
      if (!video_refresh_allowed(conn)) return true;
      routes.refresh_video(conn, misc.refresh_video_display());
      move_auto_disconnect(conn);
      return true;
    case XK::kChangeDisplayResolution: {
      const auto& change = misc.change_display_resolution();
      std::optional<vqz::Resolution> size;
      if (change.resolution.has_value()) size = *change.resolution;
      change_resolution(conn, change.display, std::move(size));
      return true;
    }
    default:
      // Permission info, notices of the controlling side, elevation, plugins, encodings,
      // side switching and virtual displays: nothing to do on this side.
      return true;
  }
}

asio::awaitable<void> misc_awaiting(Connection& conn, const vqz::Misc& misc,
                                    const DispatchRoutes& routes) {
  switch (misc.union_case()) {
    case XK::kSwitchDisplay:
      co_await routes.switch_display(conn, misc.switch_display());
      break;
    case XK::kOption:
      co_await update_session_options(conn, misc.option(), routes);
      break;
    case XK::kTogglePrivacyMode:
      co_await routes.privacy_off(conn, misc.toggle_privacy_mode().impl_key);
      break;
    case XK::kMessageQuery:
      co_await send_display_info(conn, misc.message_query().switch_display);
      break;
    case XK::kRequestCursorData:
      co_await send_cursor_data(conn, misc.request_cursor_data());
      break;
    case XK::kQuitHost:
      co_await quit_host(conn);
      break;
    default:
      break;
  }
}

// The kinds handled without waiting; false for those that wait.
bool at_once(Connection& conn, vqz::Message& message, const DispatchRoutes& routes) {
  const bool not_camera_type = conn.authorized_type != kTypeViewCamera;
  switch (message.union_case()) {
    case MK::kMouseEvent:
      if (not_camera_type) routes.mouse_event(conn, message.mouse_event());
      return true;
    case MK::kAudioFrame:
      if (!conn.disable_audio) routes.audio_frame(conn, message.audio_frame());
      return true;
    case MK::kKeyEvent:
      if (not_camera_type) routes.key_event(conn, std::move(message.mut_key_event()));
      return true;
    case MK::kClipboard: {
      if (!clipboard_allowed(conn)) return true;
      std::vector<vqz::Clipboard> one;
      one.push_back(std::move(message.mut_clipboard()));
      apply_clipboards(conn, std::move(one));
      return true;
    }
    case MK::kMultiClipboards:
      apply_clipboards(conn, std::move(message.mut_multi_clipboards().clipboards));
      return true;
    case MK::kFileAction:
    case MK::kTerminalAction:
    case MK::kFileResponse:
      return false;
    case MK::kMisc:
      return misc_at_once(conn, message.misc(), routes);
    case MK::kVoiceCallRequest:
      routes.voice_call_request(conn, message.voice_call_request());
      return true;
    case MK::kPointerDeviceEvent:
      if (not_camera_type) routes.pointer_event(conn, message.pointer_device_event());
      return true;
    case MK::kScreenshotRequest:
      handle_screenshot_request(conn, message.screenshot_request(), routes);
      return true;
    case MK::kPortForwardChannel:
      if (conn.port_forward_mux) {
        conn.port_forward_mux->handle(message.port_forward_channel());
      } else {
        LOG_DEBUG(kTarget, "port forward channel frame on a non-multiplexed connection");
      }
      return true;
    case MK::kUiAutomationRequest:
      routes.automation_request(conn, message.ui_automation_request());
      return true;
    case MK::kProcessRequest:
      if (conn.deps.session_services)
        conn.deps.session_services->process_request(process_run_origin(conn),
                                                    message.process_request());
      return true;
    default:
      // The answer to a voice call comes through the connection manager; the other kinds are
      // what this side sends, not what it takes.
      return true;
  }
}

}  // namespace

std::optional<bool> dispatch_authorized_at_once(Connection& conn, vqz::Message& message,
                                                const DispatchRoutes& routes) {
  if (!conn.authorized) return true;
  // A violation is handled (and may close the connection) by the waiting road.
  if (out_of_scope_message_name(conn.authorized_type, message)) return std::nullopt;
  // A single port forward's messages are never dispatched.
  if (conn.port_forward_stream) return true;
  if (at_once(conn, message, routes)) return true;
  return std::nullopt;
}

std::optional<bool> dispatch_authorized_at_once(Connection& conn, vqz::Message& message) {
  return dispatch_authorized_at_once(conn, message, standard_dispatch_routes());
}

asio::awaitable<bool> dispatch_authorized_message(Connection& conn, vqz::Message message,
                                                  const DispatchRoutes& routes) {
  if (!conn.authorized) co_return true;
  if (auto violation = out_of_scope_message_name(conn.authorized_type, message)) {
    if (message.has_ui_automation_request()) {
      routes.scope.refuse_automation(conn, message.ui_automation_request());
    }
    co_return co_await handle_scope_violation(conn, *violation, routes.scope);
  }
  // A single port forward's messages are never dispatched.
  if (conn.port_forward_stream) co_return true;
  if (at_once(conn, message, routes)) co_return true;
  switch (message.union_case()) {
    case MK::kFileAction:
      co_return co_await routes.file_action(conn, message.file_action());
    case MK::kTerminalAction:
      co_await routes.terminal_action(conn, message.terminal_action());
      break;
    case MK::kFileResponse:
      co_await routes.file_response(conn, message.file_response());
      break;
    default:
      co_await misc_awaiting(conn, message.misc(), routes);
      break;
  }
  co_return true;
}

const DispatchRoutes& standard_dispatch_routes() {
  static const DispatchRoutes routes = [] {
    DispatchRoutes r;
    r.mouse_event = handle_mouse_event;
    r.key_event = handle_key_event;
    r.pointer_event = handle_pointer_event;
    r.audio_frame = handle_audio_frame;
    r.audio_format = handle_audio_format;
    r.file_action = handle_file_action;
    r.file_response = handle_file_response;
    r.voice_call_request = handle_voice_call_request;
    r.terminal_action = handle_terminal_action;
    r.switch_display = handle_switch_display;
    r.capture_displays = handle_capture_displays;
    r.update_options = update_options;
    r.privacy_off = handle_privacy_off;
    r.automation_request = forward_automation_request;
    r.refresh_video = refresh_video;
    r.qos_auto_fps = [](Connection& conn, std::uint32_t fps) {
      if (conn.deps.video) qos_set_auto_fps(*conn.deps.video, conn.id, fps);
    };
    r.qos_record = [](Connection& conn, bool recording) {
      if (conn.deps.video) qos_set_record(*conn.deps.video, conn.id, recording);
    };
    return r;
  }();
  return routes;
}

asio::awaitable<bool> dispatch_authorized_message(Connection& conn, vqz::Message message) {
  return dispatch_authorized_message(conn, std::move(message), standard_dispatch_routes());
}

}  // namespace libquorvane::server::connection
