// The process's input service over the real program: the platform's display-server kind and
// role, the real clocks, XTest for the keyboard hook's simulator, libxdo for the pointer position
// after a relative move, and the display service's remap record.

#include "src/server/input_service_program.h"

#include <system_error>
#include <thread>

#include "libs/base/display_server.h"
#include "libs/base/platform/process_role.h"
#include "libs/keyvane/keyvane.h"
#include "libs/vqz_common/log/log.h"
#include "src/clipboard/program_clipboard.h"
#include "src/server/capture_wiring.h"
#include "src/server/uinput/layout/layout_cache.h"

namespace libquorvane::server {

input_service::InputEnvironment input_environment() {
  input_service::InputEnvironment env;
  env.x11_desktop = base::is_x11();
  env.server_role = base::platform::is_server_role();
  env.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  env.wall_ms = []() -> std::int64_t {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
  };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (env.x11_desktop) env.simulate_x_key = input_service::hook_simulate_x_key;
  // Paste typing writes the text to the desktop clipboard first.
  env.set_clipboard_content = [](std::string_view text) {
    return clipboard::program_clipboard_access().set_clipboard_content(text);
  };
  // A layout refresh under way finishes before a character is looked up.
  env.wait_for_layout_refresh = [] { uinput::layout::wait_for_layout_refresh(); };
  // Seam: the whiteboard overlay; until it is connected the peer's cursor is not drawn.
  env.update_whiteboard = [](const std::string&, const input_service::CursorOverlay&) {};
  env.pointer_location = input_service::thread_pointer_location;
  env.spawn_thread = [](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
      LOG_ERROR(input_service::kInputServiceTarget, "Failed to start a thread: {}", error.what());
      std::terminate();
    }
  };
  env.layout_remap = &process_display_service().display_layout_remap();
  return env;
}

// Never destroyed: sessions' input threads and the held-key thread are detached and may still
// take the simulator while the process exits and its static objects go.
input_service::InputService& process_input_service() {
  static input_service::InputService* const service =
      new input_service::InputService(std::make_unique<keyvane::Keyvane>(), input_environment());
  return *service;
}

}  // namespace libquorvane::server
