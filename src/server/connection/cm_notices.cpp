#include "src/server/connection/cm_notices.h"

#include <utility>

#include "src/server/connection/cm_link.h"
#include "src/server/connection/input_rules.h"
#include "src/server/connection/sources.h"

namespace libquorvane::server::connection {

ipc::Data cm_login_notice(const Connection& conn, std::string peer_id, std::string name,
                          bool authorized) {
  ipc::data::Login login;
  login.id = conn.id;
  login.is_file_transfer = conn.is_file_transfer;
  login.is_view_camera = conn.is_view_camera;
  login.is_terminal = conn.is_terminal;
  login.port_forward = conn.port_forward.value_or("");
  login.peer_id = std::move(peer_id);
  login.name = std::move(name);
  login.avatar = conn.login_request ? conn.login_request->avatar : std::string();
  login.authorized = authorized;
  login.keyboard = conn.keyboard;
  login.clipboard = conn.clipboard;
  login.audio = conn.audio;
  login.file = conn.file;
  login.file_transfer_enabled = conn.file;
  login.restart = conn.restart;
  login.recording = conn.recording;
  login.block_input = conn.block_input;
  login.privacy_mode = conn.privacy_mode;
  login.from_switch = false;
  return ipc::Data{std::move(login)};
}

void send_cm_login(Connection& conn, std::string peer_id, std::string name, bool authorized) {
  send_to_cm(conn.to_cm_tx, cm_login_notice(conn, std::move(peer_id), std::move(name), authorized));
}

void send_cm_text_flag(const DataSender& to_cm_tx, std::string text, std::uint8_t flag) {
  send_to_cm(to_cm_tx, ipc::Data{ipc::data::SwitchPermission{std::move(text), flag != 0}});
}

interfaces::AutomationContext automation_context(const Connection& conn) {
  interfaces::AutomationContext context;
  context.conn_id = conn.id;
  context.peer_name = conn.peer_name();
  context.displays = conn.deps.displays->current();
  context.conn_value = conn.conn_value;
  context.conn_flag = conn.conn_flag;
  context.remote_control =
      !conn.is_file_transfer && !conn.port_forward && !conn.is_view_camera && !conn.is_terminal;
  context.input_allowed = conn.keyboard && !conn.disable_keyboard;
  conn.takes_input->store(context.input_allowed && !conn.closed);
  context.outgoing = conn.subscriber.main;
  context.unfinished = conn.automation_jobs;
  // The worker calls it from its own thread, possibly after the connection has gone: it holds
  // the server weakly and the video port and id by value.
  context.forward_capture_request = [server = std::weak_ptr<interfaces::ServerPort>(conn.server),
                                     video = conn.deps.video, id = conn.id](
                                        std::size_t index, interfaces::CaptureRequest request,
                                        interfaces::CaptureReplySender reply) {
    if (!video) return false;
    return forward_capture_request(server, *video, id, ScreenKind::kDisplay, index,
                                   std::move(request), std::move(reply));
  };
  context.activity_log = conn.deps.automation_activity;
  // The gesture helpers send from their own threads, also after the connection has gone: the
  // queue's sender, the peer's name and the right are held by value (a closed queue drops the
  // event).
  context.input_allowed_now = [right = conn.takes_input] { return right->load(); };
  context.inject_mouse_event = [input = conn.input_tx, right = conn.takes_input,
                                held = conn.held_buttons, id = conn.id,
                                name = conn.shared_peer_name(), color = conn.login.avatar_color,
                                show_pointer = conn.show_my_cursor](const vqz::MouseEvent& event) {
    send_noting_button(*held, event.mask, [&] {
      if (!right->load()) return false;
      queue_mouse_input(input, event, id, name, color, true, show_pointer);
      return true;
    });
  };
  return context;
}

void forward_automation_request(Connection& conn, const vqz::UiAutomationRequest& request) {
  if (!conn.has_automation || !conn.deps.automation) return;
  conn.deps.automation->handle_request(request, automation_context(conn));
}

void refuse_automation_request(Connection& conn, const vqz::UiAutomationRequest& request) {
  if (!conn.has_automation || !conn.deps.automation) return;
  conn.deps.automation->refuse_out_of_scope(request, automation_context(conn));
}

}  // namespace libquorvane::server::connection
