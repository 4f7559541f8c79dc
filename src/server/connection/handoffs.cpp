#include "src/server/connection/handoffs.h"

#include <algorithm>

#include "src/server/connection/authed_conn.h"

namespace libquorvane::server::connection {

vqz::Message one_way_file_transfer_tip(std::int32_t job_id) {
  vqz::FileTransferError error;
  error.id = job_id;
  error.error = "one-way-file-transfer-tip";
  error.file_num = 0;
  vqz::FileResponse response;
  response.set_error(std::move(error));
  vqz::Message message;
  message.set_file_response(std::move(response));
  return message;
}

bool is_modifier_control_key(const vqz::KeyEvent& event) {
  if (!event.has_control_key()) return false;
  switch (event.control_key()) {
    case vqz::ControlKey::Alt:
    case vqz::ControlKey::Control:
    case vqz::ControlKey::Meta:
    case vqz::ControlKey::Shift:
    case vqz::ControlKey::RWin:
    case vqz::ControlKey::RShift:
    case vqz::ControlKey::RControl:
    case vqz::ControlKey::RAlt:
      return true;
    default:
      return false;
  }
}

void remember_pressed_key(PressedKeys& keys, const PressedKey& key) {
  if (std::none_of(keys.begin(), keys.end(), [&](const PressedKey& k) { return k.same_key(key); }))
    keys.push_back(key);
}

void forget_pressed_key(PressedKeys& keys, const PressedKey& key) {
  std::erase_if(keys, [&](const PressedKey& k) { return k.same_key(key); });
}

std::optional<OptionFilter> filter_options_for_type(std::uint8_t authorized_type,
                                                    const vqz::OptionMessage& options) {
  if (authorized_type == raii::kTypeViewCamera) return filter_view_camera_options(options);
  if (authorized_type == raii::kTypeTerminal) return filter_terminal_options(options);
  return std::nullopt;
}

void qos_set_auto_fps(interfaces::Video& video, std::int32_t conn_id, std::uint32_t fps) {
  if (fps < 1 || fps > 120) return;
  video.set_auto_fps(conn_id, fps);
}

void qos_set_record(interfaces::Video& video, std::int32_t conn_id, bool recording) {
  video.set_record(conn_id, recording);
}

}  // namespace libquorvane::server::connection
