// The input service's environment in the real program: the platform's display-server kind and
// role, the real clocks and threads, XTest for the keyboard hook's simulator, libxdo for the
// pointer position after a relative move, the process's clipboard for paste typing, and the
// display service's remap record.

#include "src/main/server_input_wiring.h"

#include <system_error>
#include <thread>
#include <utility>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/process_role.h"
#include "libs/keyvane/keyvane.h"
#include "libs/pixora/src/common/display_list.h"
#include "libs/vqz_common/log/log.h"
#include "src/main/whiteboard_wiring.h"
#include "src/server/rdp_input/rdp_input.h"
#include "src/server/uinput/evdev_keys.h"
#include "src/server/uinput/layout/layout_cache.h"
#include "src/server/uinput/layout/layout_detection.h"
#include "src/server/uinput/mouse_resolution.h"

namespace quorvane {

namespace server = libquorvane::server;
namespace input_service = libquorvane::server::input_service;

namespace {

class SystemInputRuntime final : public input_service::InputRuntime {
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

class SystemInputDesktop final : public input_service::InputDesktop {
 public:
  SystemInputDesktop(bool x11_desktop, libquorvane::clipboard::ClipboardAccess& clipboard,
                     server::uinput::layout::LayoutCache& layout)
      : x11_desktop_(x11_desktop), clipboard_(clipboard), layout_(layout) {}
  bool simulate_x_key(std::uint32_t x_keycode, bool down) override {
    return x11_desktop_ && hook_.simulate_x_key(x_keycode, down);
  }
  // Paste typing writes the text to the desktop clipboard first.
  bool set_clipboard_content(std::string_view text) override {
    return clipboard_.set_clipboard_content(text);
  }
  // A layout refresh under way finishes before a character is looked up.
  void wait_for_layout_refresh() override { layout_.wait_for_layout_refresh(); }
  // The peer's own pointer on this desktop.
  void update_whiteboard(const std::string& key,
                         const input_service::CursorOverlay& cursor) override {
    libquorvane::ipc::Cursor event{cursor.x, cursor.y, cursor.argb, cursor.buttons, cursor.text};
    program_whiteboard_client().cursor_update(
        key,
        libquorvane::ipc::CustomEvent{libquorvane::ipc::custom_event::Cursor{std::move(event)}});
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_location() override {
    return input_service::thread_pointer_location();
  }

 private:
  bool x11_desktop_;
  libquorvane::clipboard::ClipboardAccess& clipboard_;
  server::uinput::layout::LayoutCache& layout_;
  input_service::HookKeySimulator hook_;
};

input_service::InputEnvironment system_input_environment(
    libquorvane::clipboard::ClipboardAccess& clipboard,
    server::display_service::DisplayLayoutRemap* layout_remap,
    server::uinput::layout::LayoutCache& layout, server::service::CursorPositionRecord* cursor,
    server::service::PeerInputRecord* peer_input) {
  input_service::InputEnvironment env;
  env.x11_desktop = ::base::platform::linux::is_x11();
  env.server_role = ::base::platform::is_server_role();
  env.runtime = std::make_shared<SystemInputRuntime>();
  env.desktop = std::make_shared<SystemInputDesktop>(env.x11_desktop, clipboard, layout);
  env.layout_remap = layout_remap;
  env.cursor_record = cursor;
  env.peer_input_record = peer_input;
  return env;
}

boost::asio::awaitable<base::Result<void>> update_mouse_resolution(
    input_service::InputService* service, vqz_common::runtime::BlockingLane blocking,
    pixora::wayland::DesktopRect rect) {
  server::uinput::WithCustomMouse with_mouse =
      [service](const std::function<base::Result<void>(keyvane::CustomMouse*)>& body) {
        auto locked = service->lock_simulator();
        return body(locked.simulator.custom_mouse());
      };
  auto update = server::uinput::update_mouse_resolution(
      rect.left, rect.right, rect.top, rect.bottom, std::move(with_mouse), std::move(blocking));
  auto updated = co_await std::move(update);
  if (!updated) co_return base::make_error(updated.error());
  co_return base::Result<void>();
}

// The desktop's own detection; one refresh at a time on a lane of its own.
server::uinput::layout::LayoutCacheDeps layout_cache_deps(
    vqz_common::runtime::BlockingLane refreshes) {
  server::uinput::layout::LayoutCacheDeps deps;
  deps.detect = server::uinput::layout::detect_desktop_layout_sources;
  deps.start_refresh = server::uinput::layout::refresh_on_lane(std::move(refreshes));
  return deps;
}

}  // namespace

ServerInput::ServerInput(libquorvane::clipboard::ClipboardAccess& clipboard,
                         vqz_common::runtime::BlockingPool& blocking)
    : clipboard_(clipboard),
      blocking_(blocking.lane(server::uinput::kMouseResolutionThreads)),
      layout_(layout_cache_deps(blocking.lane(server::uinput::layout::kLayoutRefreshThreads))),
      service_(std::make_unique<input_service::InputService>(
          std::make_unique<keyvane::Keyvane>(),
          system_input_environment(clipboard, &layout_remap_, layout_, &cursor_record_,
                                   &peer_input_record_))) {}

std::unique_ptr<input_service::TemporaryMouseMoveHandle>
ServerInput::temporary_mouse_move_handle() {
  return std::make_unique<input_service::TemporaryMouseMoveHandle>(
      [service = service_.get()](std::int32_t x, std::int32_t y) {
        auto locked = service->lock_simulator();
        locked.simulator.mouse_move_to(x, y);
      });
}

base::Result<void> ServerInput::setup_rdp_input(pixora::common::RdpSessionInfo& session) {
  server::rdp_input::RdpInputDeps deps;
  deps.with_simulator = [service =
                             service_.get()](const std::function<void(keyvane::Keyvane&)>& f) {
    auto locked = service->lock_simulator();
    f(locked.simulator);
  };
  deps.session_info = &session;
  deps.evdev_key_for =
      [](const keyvane::Key& key) -> std::optional<std::pair<std::uint32_t, bool>> {
    auto mapped = server::uinput::evdev_key_for(key);
    if (!mapped) return std::nullopt;
    return std::pair<std::uint32_t, bool>{mapped->code, mapped->shift};
  };
  // Text that is not plain ASCII goes through the desktop clipboard and a paste.
  deps.set_clipboard_content = [&clipboard = clipboard_](std::string_view text) {
    return clipboard.set_clipboard_content(text);
  };
  return server::rdp_input::setup_rdp_input(deps);
}

server::display_service::MouseResolutionUpdate ServerInput::mouse_resolution_update() {
  // The update's coroutine holds its own copies: the caller's function object may go first.
  return [service = service_.get(), blocking = blocking_](pixora::wayland::DesktopRect rect) {
    return update_mouse_resolution(service, blocking, rect);
  };
}

CaptureInputSide ServerInput::capture_input() {
  CaptureInputSide input;
  input.update_mouse_resolution = mouse_resolution_update();
  input.setup_rdp_input = [this](pixora::common::RdpSessionInfo& session) {
    return setup_rdp_input(session);
  };
  input.temporary_mouse_move = [this] { return temporary_mouse_move_handle(); };
  input.relative_mouse_off = [service = service_.get()](std::int32_t id) {
    service->set_relative_mouse_active(id, false);
  };
  input.layout_remap = &layout_remap_;
  return input;
}

}  // namespace quorvane
