// The program's answers of the cursor service, the temporary pointer mover and the portal input:
// each over the input service's process-wide input-simulation instance.

#include "src/server/input_program_wiring.h"

#include "libs/pixora/src/common/display_list.h"
#include "libs/vqz_common/log/log.h"
#include "src/clipboard/program_clipboard.h"
#include "src/server/cursor_service/cursor_service.h"
#include "src/server/input_service/pointer_mover.h"
#include "src/server/input_service_program.h"
#include "src/server/rdp_input/rdp_input.h"
#include "src/server/uinput/evdev_keys.h"

namespace libquorvane::server {

void fill_cursor_body(StandardServiceDeps& deps, cursor_service::CursorCache& cache) {
  cursor_service::CursorServiceDeps cursor;
  cursor.cache = &cache;
  cursor.release_pressed_keys = [] { process_input_service().release_pressed_keys(true); };
  deps.mouse_cursor = cursor_service::cursor_service_body(std::move(cursor));
  deps.mouse_cursor_send = cursor_service::cursor_subscriber_send;
}

std::unique_ptr<input_service::TemporaryMouseMoveHandle> temporary_mouse_move_handle() {
  return std::make_unique<input_service::TemporaryMouseMoveHandle>(
      [](std::int32_t x, std::int32_t y) {
        auto locked = process_input_service().lock_simulator();
        locked.simulator.mouse_move_to(x, y);
      });
}

base::Result<void> setup_rdp_input() {
  rdp_input::RdpInputDeps deps;
  deps.with_simulator = [](const std::function<void(keyvane::Keyvane&)>& f) {
    auto locked = process_input_service().lock_simulator();
    f(locked.simulator);
  };
  deps.session_info = &pixora::common::rdp_session_info();
  deps.evdev_key_for =
      [](const keyvane::Key& key) -> std::optional<std::pair<std::uint32_t, bool>> {
    auto mapped = uinput::evdev_key_for(key);
    if (!mapped) return std::nullopt;
    return std::pair<std::uint32_t, bool>{mapped->code, mapped->shift};
  };
  // Text that is not plain ASCII goes through the desktop clipboard and a paste.
  deps.set_clipboard_content = [](std::string_view text) {
    return clipboard::program_clipboard_access().set_clipboard_content(text);
  };
  return rdp_input::setup_rdp_input(deps);
}

}  // namespace libquorvane::server
