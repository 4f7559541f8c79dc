#pragma once

// A service over a recording simulator, for the tests of the input service and of the port the
// wiring makes over it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "libs/keyvane/keyvane.h"
#include "src/server/display_service/display_service.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::server::input_service::fixture {

using keyvane::Key;
using keyvane::MouseButton;
using Name = keyvane::Key::Name;
using vqz::ControlKey;

inline std::string key_text(const Key& key) {
  if (key.name == Name::Layout) {
    auto c = static_cast<std::uint32_t>(key.layout);
    if (c >= 0x20 && c < 0x7F) return "Layout(" + std::string(1, static_cast<char>(c)) + ")";
    return "Layout(U+" + std::to_string(c) + ")";
  }
  if (key.name == Name::Raw) return "Raw(" + std::to_string(key.raw) + ")";
  return std::string(keyvane::key_variant_name(key.name));
}

// Everything the service did, in order, and the local keyboard's state.
struct Desk {
  std::mutex mutex;
  std::vector<std::string> ops;
  std::set<std::string> down;  // keys held down
  // The hook simulator runs outside the simulator lock: the key set has a lock of its own.
  std::mutex down_mutex;
  void press(const std::string& k) {
    std::lock_guard lock(down_mutex);
    down.insert(k);
  }
  void lift(const std::string& k) {
    std::lock_guard lock(down_mutex);
    down.erase(k);
  }
  bool held(const std::string& k) {
    std::lock_guard lock(down_mutex);
    return down.contains(k);
  }
  bool caps = false;
  bool num = false;
  bool lock_keys_follow = true;  // a lock-key click changes the lock state
  std::set<std::string> refuse_down;
  std::set<std::uint32_t> refuse_hook;
  bool clipboard_ok = true;
  std::optional<std::pair<int, int>> pointer = std::pair{7, 8};
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  int layout_waits = 0;
  std::vector<std::function<void()>> threads;
  std::vector<std::pair<std::string, CursorOverlay>> overlays;

  void note(std::string op) {
    std::lock_guard lock(mutex);
    ops.push_back(std::move(op));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(ops, {});
  }
};

class RecordingKeyboard final : public keyvane::CustomKeyboard {
 public:
  explicit RecordingKeyboard(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {}
  void key_sequence(std::string_view text) override { desk_->note("seq " + std::string(text)); }
  base::Result<void> key_down(const Key& key) override {
    const auto name = key_text(key);
    if (desk_->refuse_down.contains(name)) return base::make_error("refused");
    desk_->note("down " + name);
    desk_->press(name);
    return {};
  }
  void key_up(const Key& key) override {
    const auto name = key_text(key);
    desk_->note("up " + name);
    desk_->lift(name);
  }
  void key_click(const Key& key) override {
    desk_->note("click " + key_text(key));
    if (desk_->lock_keys_follow && key.name == Name::CapsLock) desk_->caps = !desk_->caps;
    if (desk_->lock_keys_follow && key.name == Name::NumLock) desk_->num = !desk_->num;
  }
  bool get_key_state(const Key& key) override {
    if (key.name == Name::CapsLock) return desk_->caps;
    if (key.name == Name::NumLock) return desk_->num;
    return desk_->held(key_text(key));
  }

 private:
  std::shared_ptr<Desk> desk_;
};

class RecordingMouse final : public keyvane::CustomMouse {
 public:
  explicit RecordingMouse(std::shared_ptr<Desk> desk) : desk_(std::move(desk)) {}
  void mouse_move_to(std::int32_t x, std::int32_t y) override { desk_->note(fmt("move", x, y)); }
  void mouse_move_relative(std::int32_t dx, std::int32_t dy) override {
    desk_->note(fmt("rel", dx, dy));
  }
  base::Result<void> mouse_down(MouseButton button) override {
    desk_->note("mdown " + std::string(keyvane::mouse_button_name(button)));
    return {};
  }
  void mouse_up(MouseButton button) override {
    desk_->note("mup " + std::string(keyvane::mouse_button_name(button)));
  }
  void mouse_click(MouseButton button) override {
    desk_->note("mclick " + std::string(keyvane::mouse_button_name(button)));
  }
  void mouse_scroll_x(std::int32_t steps) override {
    desk_->note("scrollx " + std::to_string(steps));
  }
  void mouse_scroll_y(std::int32_t steps) override {
    desk_->note("scrolly " + std::to_string(steps));
  }

 private:
  static std::string fmt(const char* what, std::int32_t a, std::int32_t b) {
    return std::string(what) + " " + std::to_string(a) + "," + std::to_string(b);
  }
  std::shared_ptr<Desk> desk_;
};

enum class Desktop { X11, WaylandServer, WaylandClient };

// The time, threads and desktop around the service, all noted on the desk: time passes only
// by the service's own pauses, threads wait in the desk's list until a test runs them.
class Around final : public InputRuntime, public InputDesktop {
 public:
  explicit Around(std::shared_ptr<Desk> desk) : d_(std::move(desk)) {}
  std::chrono::steady_clock::time_point monotonic_now() override { return d_->now; }
  std::int64_t wall_ms() override { return 1000; }
  void sleep(std::chrono::milliseconds ms) override {
    d_->note("sleep " + std::to_string(ms.count()));
    d_->now += ms;
  }
  void spawn_thread(std::function<void()> body) override { d_->threads.push_back(std::move(body)); }
  bool simulate_x_key(std::uint32_t code, bool down) override {
    if (d_->refuse_hook.contains(code)) return false;
    d_->note(std::string(down ? "hook-down " : "hook-up ") + std::to_string(code));
    if (code == 50) d_->lift("Shift");
    if (code == 62) d_->lift("RightShift");
    return true;
  }
  bool set_clipboard_content(std::string_view text) override {
    d_->note("clipboard " + std::string(text));
    return d_->clipboard_ok;
  }
  void wait_for_layout_refresh() override { ++d_->layout_waits; }
  void update_whiteboard(const std::string& key, const CursorOverlay& cursor) override {
    d_->overlays.emplace_back(key, cursor);
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_location() override {
    return d_->pointer;
  }

 private:
  std::shared_ptr<Desk> d_;
};

// A service over a recording simulator. The simulator runs in custom mode whatever the desktop:
// the service does not see which path the library takes.
struct Rig {
  std::shared_ptr<Desk> desk = std::make_shared<Desk>();
  display_service::DisplayLayoutRemap remap;
  std::unique_ptr<InputService> service;

  explicit Rig(Desktop desktop = Desktop::X11) {
    auto sim = std::make_unique<keyvane::Keyvane>(std::unique_ptr<keyvane::X11Devices>{},
                                                  keyvane::LedFiles{});
    sim->set_custom_keyboard(std::make_unique<RecordingKeyboard>(desk));
    sim->set_custom_mouse(std::make_unique<RecordingMouse>(desk));
    InputEnvironment env;
    env.x11_desktop = desktop == Desktop::X11;
    env.server_role = desktop != Desktop::WaylandClient;
    auto around = std::make_shared<Around>(desk);
    env.runtime = around;
    env.desktop = around;
    env.layout_remap = &remap;
    service = std::make_unique<InputService>(std::move(sim), std::move(env));
  }

  void mouse(std::int32_t mask, std::int32_t x, std::int32_t y,
             std::vector<ControlKey> modifiers = {}, std::int32_t conn = 1, bool show = false) {
    vqz::MouseEvent e;
    e.mask = mask;
    e.x = x;
    e.y = y;
    e.modifiers = std::move(modifiers);
    service->apply_mouse_event(e, conn, "peer", 0xFF00FF00u, true, show);
  }
};

using Ops = std::vector<std::string>;

inline boost::asio::any_io_executor executor() {
  static boost::asio::io_context io;
  return io.get_executor();
}

}  // namespace libquorvane::server::input_service::fixture
