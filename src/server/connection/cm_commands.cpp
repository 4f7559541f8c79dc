#include "src/server/connection/cm_commands.h"

#include <type_traits>
#include <utility>

#include "libs/vqz_common/log/log.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/connection/close.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/shared_ops.h"

namespace libquorvane::server::connection {
namespace {

using P = vqz::PermissionInfo_Permission;
using State = vqz::BackNotification_PrivacyModeState;

asio::awaitable<void> switch_flag(Connection& conn, bool& flag, P permission, bool enabled) {
  flag = enabled;
  co_await send_permission(conn, permission, enabled);
}

// The desktop's clipboard and cursor shapes go only to a logged-in remote-desktop session: a
// switch in the accept window before the login, or on a camera view's tab, changes the flag
// (which the login then follows) and subscribes nothing.
void resubscribe_desktop_service(Connection& conn, std::string_view name, bool on) {
  if (!conn.authorized || conn.authorized_type != raii::kTypeRemoteDesktop) return;
  set_service_subscription(conn, name, on);
}

asio::awaitable<void> switch_permission(Connection& conn, const std::string& name, bool enabled) {
  LOG_INFO(kTarget, "Change permission {} -> {}", name, enabled);
  if (name == "keyboard") {
    co_await switch_flag(conn, conn.keyboard, P::Keyboard, enabled);
    resubscribe_desktop_service(conn, "clipboard", clipboard_service_on(conn));
    resubscribe_desktop_service(conn, "mouse_cursor", cursor_service_on(conn));
  } else if (name == "clipboard") {
    co_await switch_flag(conn, conn.clipboard, P::Clipboard, enabled);
    resubscribe_desktop_service(conn, "clipboard", clipboard_service_on(conn));
  } else if (name == "audio") {
    co_await switch_flag(conn, conn.audio, P::Audio, enabled);
    if (conn.authorized) {
      const bool on = audio_service_on(conn);
      if (conn.authorized_type != raii::kTypeViewCamera || conn.voice_call_active || !on) {
        set_service_subscription(conn, "audio", on);
      }
    }
  } else if (name == "file") {
    co_await switch_flag(conn, conn.file, P::File, enabled);
    co_await file_permission_switched(conn, enabled);
  } else if (name == "restart") {
    co_await switch_flag(conn, conn.restart, P::Restart, enabled);
  } else if (name == "recording") {
    co_await switch_flag(conn, conn.recording, P::Recording, enabled);
  } else if (name == "block_input") {
    co_await switch_flag(conn, conn.block_input, P::BlockInput, enabled);
  } else if (name == "privacy_mode") {
    auto& privacy = *conn.deps.privacy_mode;
    if (!enabled && privacy.supported() && privacy.on_and_owned_by(conn.id)) {
      auto off = privacy.turn_off(conn.id);
      if (off) {
        co_await send_message(
            conn, privacy_mode::privacy_mode_reply(State::PrvOffByPeer, "", privacy.impl_key()));
        co_await switch_flag(conn, conn.privacy_mode, P::PrivacyMode, false);
      } else {
        co_await send_message(conn, privacy_off_notice(PrivacyOffResult(off), privacy.impl_key()));
        send_to_cm(conn.to_cm_tx,
                   ipc::Data{ipc::data::SwitchPermission{"privacy_mode", conn.privacy_mode}});
      }
    } else {
      co_await switch_flag(conn, conn.privacy_mode, P::PrivacyMode, enabled);
    }
  }
}

template <class Result>
bool for_this_connection(const Connection& conn, const Result& result) {
  return result.conn_id == conn.id;
}

}  // namespace

bool clipboard_service_on(const Connection& conn) {
  return conn.clipboard && !conn.disable_clipboard && conn.keyboard && !conn.disable_keyboard &&
         conn.deps.read_builtin_setting("one-way-clipboard-redirection") != "Y";
}

// Cursor shapes follow the keyboard as the peer may use it: the permission and the peer's own
// "disable keyboard" option, or the peer asked to see the remote cursor.
bool cursor_service_on(const Connection& conn) {
  return (conn.keyboard && !conn.disable_keyboard) || conn.show_remote_cursor;
}

bool audio_service_on(const Connection& conn) { return conn.audio && !conn.disable_audio; }

void set_service_subscription(Connection& conn, std::string_view name, bool on) {
  if (!conn.server) return;
  conn.server->with_services(interfaces::ServerLock::kWrite, [&](interfaces::ServiceMap& services) {
    server_subscribe_service(services, name, conn.subscriber, on);
  });
}

asio::awaitable<CommandResult> handle_cm_command(Connection& conn, ipc::Data command) {
  using namespace ipc::data;
  if (auto* chat = command.get<ChatMessage>()) {
    vqz::Message message;
    message.mut_misc().mut_chat_message().text = chat->text;
    co_await send_message(conn, message);
    conn.disconnect_notice = false;
  } else if (auto* change = command.get<SwitchPermission>()) {
    co_await switch_permission(conn, change->name, change->enabled);
  } else if (command.get<Authorize>()) {
    conn.authorized_by_cm = true;
    conn.totp.reset();
    if (!co_await conn.deps.handlers->send_logon_response(conn)) co_return CommandResult::kEnd;
    if (conn.port_forward_stream) co_return CommandResult::kEnd;
  } else if (command.get<Close>()) {
    conn.disconnect_notice = false;
    co_await send_close_reason(conn, "");
    co_await on_close(conn, "connection manager", true);
    co_return CommandResult::kEnd;
  } else if (auto* raw = command.get<RawMessage>()) {
    manager_message_to_peer(conn, std::span<const std::uint8_t>(raw->value));
    auto sent = co_await conn.stream.send(std::span<const std::uint8_t>(raw->value));
    if (!sent) log_send_failure(sent.error().message(), std::source_location::current());
  } else if (auto* state = command.get<PrivacyModeState>()) {
    const auto& [id, ipc_state, impl_key] = state->value;
    (void)id;
    State peer_state = State::PrvOffUnknown;
    if (std::holds_alternative<ipc::privacy::OffSucceeded>(ipc_state.value)) {
      peer_state = State::PrvOffSucceeded;
    } else if (std::holds_alternative<ipc::privacy::OffByPeer>(ipc_state.value)) {
      peer_state = State::PrvOffByPeer;
    }
    co_await send_message(conn, privacy_mode::privacy_mode_reply(peer_state, "", impl_key));
  } else if (auto* answer = command.get<VoiceCallResponse>()) {
    co_await conn.deps.handlers->voice_call_response(conn, answer->value);
  } else if (command.get<CloseVoiceCall>()) {
    LOG_DEBUG(kTarget, "Close the voice call from the ipc.");
    co_await conn.deps.handlers->close_voice_call(conn);
  } else if (auto* error = command.get<CmErr>()) {
    if (error->value != kCmLinkExpected) {
      co_await on_close(conn, "connection manager error: " + error->value, false);
      co_return CommandResult::kEnd;
    }
  } else if (command.get<CmWindowClosed>()) {
    conn.disconnect_notice = false;
    co_await on_close(conn, "connection manager window closed", true);
    co_return CommandResult::kEnd;
  } else {
    bool ours = false;
    bool file_result = true;
    if (auto* r = command.get<ReadJobInitResult>()) {
      ours = for_this_connection(conn, *r);
    } else if (auto* r = command.get<FileBlockFromCM>()) {
      ours = for_this_connection(conn, *r);
    } else if (auto* r = command.get<FileReadDone>()) {
      ours = for_this_connection(conn, *r);
    } else if (auto* r = command.get<FileReadError>()) {
      ours = for_this_connection(conn, *r);
    } else if (auto* r = command.get<FileDigestFromCM>()) {
      ours = for_this_connection(conn, *r);
    } else if (auto* r = command.get<AllFilesResult>()) {
      ours = for_this_connection(conn, *r);
    } else {
      file_result = false;
    }
    if (file_result && ours) co_await conn.deps.handlers->read_job_result(conn, std::move(command));
  }
  co_return CommandResult::kContinue;
}

}  // namespace libquorvane::server::connection
