#include "src/ui_cm_interface/cm_window.h"

#include <utility>

#include "libs/vqz_common/log/log.h"
#include "src/ui_cm_interface/cm_client_list.h"

namespace libquorvane::ui_cm_interface {

CmWindow::~CmWindow() = default;

void NotBuiltCmWindow::call_page(const CmPageCall& call) {
  LOG_DEBUG(kLogTarget, "not built: page event {}", call.event);
}

void NotBuiltCmWindow::end_main_loop() { LOG_DEBUG(kLogTarget, "not built: end of main loop"); }

CmPageCall add_connection_call(const CmClient& c) {
  return {"addConnection",
          {c.id, c.is_file_transfer, c.is_view_camera, c.is_terminal, c.port_forward, c.peer_id,
           c.name, c.avatar, c.authorized, c.keyboard, c.clipboard, c.audio, c.file, c.restart,
           c.recording, c.block_input, c.privacy_mode}};
}

CmPageCall remove_connection_call(std::int32_t id, bool close) {
  return {"removeConnection", {id, close}};
}

CmPageCall new_message_call(std::int32_t id, std::string text) {
  return {"newMessage", {id, std::move(text)}};
}

CmPageCall show_elevation_call(bool show) { return {"showElevation", {show}}; }

CmPageCall change_theme_call(std::string theme) { return {"changeTheme", {std::move(theme)}}; }

CmPageCall change_language_call() { return {"changeLanguage", {}}; }

CmPageCall update_voice_call_state_call(std::int32_t id, bool in_call, bool incoming) {
  return {"updateVoiceCallState", {id, in_call, incoming}};
}

}  // namespace libquorvane::ui_cm_interface
