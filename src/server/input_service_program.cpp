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
#include "src/server/uinput/layout/layout_cache.h"

namespace libquorvane::server {

namespace {

class ProgramInputRuntime final : public input_service::InputRuntime {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t wall_ms() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
  }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  void spawn_thread(std::function<void()> body) override {
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& error) {
      LOG_ERROR(input_service::kInputServiceTarget, "Failed to start a thread: {}", error.what());
      std::terminate();
    }
  }
};

class ProgramInputDesktop final : public input_service::InputDesktop {
 public:
  explicit ProgramInputDesktop(bool x11_desktop) : x11_desktop_(x11_desktop) {}
  bool simulate_x_key(std::uint32_t x_keycode, bool down) override {
    return x11_desktop_ && input_service::hook_simulate_x_key(x_keycode, down);
  }
  // Paste typing writes the text to the desktop clipboard first.
  bool set_clipboard_content(std::string_view text) override {
    return clipboard::program_clipboard_access().set_clipboard_content(text);
  }
  // A layout refresh under way finishes before a character is looked up.
  void wait_for_layout_refresh() override { uinput::layout::wait_for_layout_refresh(); }
  // Seam: the whiteboard overlay; until it is connected the peer's cursor is not drawn.
  void update_whiteboard(const std::string&, const input_service::CursorOverlay&) override {}
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_location() override {
    return input_service::thread_pointer_location();
  }

 private:
  bool x11_desktop_;
};

}  // namespace

input_service::InputEnvironment input_environment() {
  input_service::InputEnvironment env;
  env.x11_desktop = base::is_x11();
  env.server_role = base::platform::is_server_role();
  env.runtime = std::make_shared<ProgramInputRuntime>();
  env.desktop = std::make_shared<ProgramInputDesktop>(env.x11_desktop);
  env.layout_remap = &process_display_layout_remap();
  return env;
}

display_service::DisplayLayoutRemap& process_display_layout_remap() {
  static auto* const remap = new display_service::DisplayLayoutRemap;
  return *remap;
}

// Never destroyed: sessions' input threads and the held-key thread are detached and may still
// take the simulator while the process exits and its static objects go.
input_service::InputService& process_input_service() {
  static input_service::InputService* const service =
      new input_service::InputService(std::make_unique<keyvane::Keyvane>(), input_environment());
  return *service;
}

}  // namespace libquorvane::server
