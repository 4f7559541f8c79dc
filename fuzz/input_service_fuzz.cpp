// Input: one byte choosing the desktop (X11, Wayland server, Wayland client), then frames of a
// flag byte, a 16-bit little-endian length and that many bytes of an encoded `Message`. Each
// frame's key or mouse event goes through a session's input thread to a recording input library;
// spawned screen-lock threads run after the thread ends. Then the exit clean-up must leave the
// held-key record empty and no key the record stood for held down.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/server/input_service/input_service.h"

namespace {

using keyvane::Key;
namespace server = libquorvane::server;

// Layout and raw keys add their value, so layout 'a' becomes "L97" and raw code 30 "R30"; other
// kinds are told apart by name alone.
std::string key_text(const Key& key) {
  if (key.name == Key::Name::Layout) return "L" + std::to_string(key.layout);
  if (key.name == Key::Name::Raw) return "R" + std::to_string(key.raw);
  return std::string(keyvane::key_variant_name(key.name));
}

// What the input thread leaves behind for the checks. The key sets are read only after that thread
// is joined; the mutex guards just the adding to `threads`.
struct Desk {
  std::mutex mutex;
  std::set<std::string> down;      // through the library
  std::set<std::uint32_t> hooked;  // through the hook simulator
  bool caps = false;
  bool num = false;
  std::vector<std::function<void()>> threads;
};

// Records held keys as a set, so repeated presses of one key count once and a single release
// clears them.
class Keyboard final : public keyvane::CustomKeyboard {
 public:
  explicit Keyboard(Desk& desk) : desk_(desk) {}
  void key_sequence(std::string_view) override {}
  base::Result<void> key_down(const Key& key) override {
    desk_.down.insert(key_text(key));
    return {};
  }
  void key_up(const Key& key) override { desk_.down.erase(key_text(key)); }
  // A click is a press and a release together, so it leaves `down` alone and only flips the lock
  // keys.
  void key_click(const Key& key) override {
    if (key.name == Key::Name::CapsLock) desk_.caps = !desk_.caps;
    if (key.name == Key::Name::NumLock) desk_.num = !desk_.num;
  }
  // For the two lock keys the answer is whether the lock is on, not whether the key is held.
  bool get_key_state(const Key& key) override {
    if (key.name == Key::Name::CapsLock) return desk_.caps;
    if (key.name == Key::Name::NumLock) return desk_.num;
    return desk_.down.contains(key_text(key));
  }

 private:
  Desk& desk_;
};

class Mouse final : public keyvane::CustomMouse {
 public:
  void mouse_move_to(std::int32_t, std::int32_t) override {}
  void mouse_move_relative(std::int32_t dx, std::int32_t dy) override {
    // A relative move may reach 10000 either way, that value included; a larger one arriving here
    // ends the run as a failure.
    if (dx < -10000 || dx > 10000 || dy < -10000 || dy > 10000) __builtin_trap();
  }
  base::Result<void> mouse_down(keyvane::MouseButton) override { return {}; }
  void mouse_up(keyvane::MouseButton) override {}
  void mouse_click(keyvane::MouseButton) override {}
  void mouse_scroll_x(std::int32_t steps) override { check(steps); }
  void mouse_scroll_y(std::int32_t steps) override { check(steps); }

 private:
  // A scroll of zero steps must not reach the library, nor one beyond the wheel limit in either
  // direction.
  static void check(std::int32_t steps) {
    if (steps == 0 || steps < -server::input_service::MAX_WHEEL_STEPS ||
        steps > server::input_service::MAX_WHEEL_STEPS) {
      __builtin_trap();
    }
  }
};

// A clock that moves only when the service sleeps, a hook that records the keys it holds, and
// threads that the desk keeps instead of starting.
class Around final : public server::input_service::InputRuntime,
                     public server::input_service::InputDesktop {
 public:
  explicit Around(Desk& desk) : desk_(desk) {}
  std::chrono::steady_clock::time_point monotonic_now() override { return now_; }
  std::int64_t wall_ms() override { return 1; }
  void sleep(std::chrono::milliseconds ms) override { now_ += ms; }
  void spawn_thread(std::function<void()> body) override {
    std::lock_guard lock(desk_.mutex);
    desk_.threads.push_back(std::move(body));
  }
  bool simulate_x_key(std::uint32_t code, bool down) override {
    // Refused codes stay out of `hooked`, and the caller learns of it through the false result.
    if (code > 255) return false;
    if (down) {
      desk_.hooked.insert(code);
    } else {
      desk_.hooked.erase(code);
    }
    return true;
  }
  bool set_clipboard_content(std::string_view) override { return true; }
  void wait_for_layout_refresh() override {}
  void update_whiteboard(const std::string&, const server::input_service::CursorOverlay&) override {
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_location() override {
    return std::pair{1, 2};
  }

 private:
  Desk& desk_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // A first byte of 4 gives 1, the Wayland server: `x11_desktop` false and `server_role` true.
  // Only 2 turns the server role off.
  const int desktop = data[0] % 3;
  Desk desk;
  auto sim = std::make_unique<keyvane::Keyvane>(std::unique_ptr<keyvane::X11Devices>{},
                                                keyvane::LedFiles{});
  sim->set_custom_keyboard(std::make_unique<Keyboard>(desk));
  sim->set_custom_mouse(std::make_unique<Mouse>());
  server::input_service::InputEnvironment env;
  env.x11_desktop = desktop == 0;
  env.server_role = desktop != 2;
  auto around = std::make_shared<Around>(desk);
  env.runtime = around;
  env.desktop = around;
  server::display_service::DisplayLayoutRemap remap;
  remap.remap_active = true;
  remap.peer_layout = {{"A", 0, 0, 1920, 1080}, {"", 1920, 0, 1, 1}};
  // Display "A" is in both layouts, moved and at half size; the unnamed one and "B" have no
  // namesake. The origin of "B" lies on the limits of a 32-bit number, where a further step out
  // would overflow.
  remap.desktop_layout = {{"A", 1920, 0, 960, 540}, {"B", INT32_MAX, INT32_MIN, 1, 1}};
  // The environment keeps a bare pointer: `remap` is declared before the service and so outlives
  // it.
  env.layout_remap = &remap;
  server::input_service::InputService service(std::move(sim), std::move(env));

  static boost::asio::io_context io;
  // The connection's writer, as its handlers queue the peer's events.
  auto in = libquorvane::server::interfaces::make_input_queue();
  // With this sender gone, the writer is the one sending end used here, so dropping it later can
  // end the input thread's loop.
  in.sender.reset();
  auto out =
      vqz_common::runtime::make_unbounded_channel<libquorvane::server::service::QueuedMessage>(
          io.get_executor());
  std::thread thread([&service, r = std::move(in.receiver), o = std::move(out.sender)]() mutable {
    service.input_thread_loop(std::move(r), std::move(o));
  });

  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    // Length bytes 2C 01 mean 300; with only 10 bytes left in the input, the frame is cut to those
    // 10.
    const std::size_t len = data[at + 1] | (std::size_t{data[at + 2]} << 8);
    at += 3;
    const std::size_t take = std::min(len, size - at);
    auto message = base::proto::parse_message_from_bytes(std::span(data + at, take));
    at += take;
    // The position has already moved past the frame, so a body that does not parse costs only
    // itself and the next header is still found.
    if (!message) continue;
    if (message->has_key_event()) {
      libquorvane::server::interfaces::KeyInput key;
      key.event = message->key_event();
      key.press = flags & 1;
      in.writer.send(std::move(key));
    } else if (message->has_mouse_event()) {
      libquorvane::server::interfaces::MouseInput mouse;
      mouse.event = message->mouse_event();
      // Flags 0x36 mean connection 3, input allowed and pointer shown; the top four bits limit the
      // connection number to 0 to 15.
      mouse.conn_id = flags >> 4;
      mouse.input_allowed = flags & 2;
      mouse.show_pointer = flags & 4;
      in.writer.send(std::move(mouse));
    }
  }
  // This has to come before the join, which would otherwise wait for a loop that still expects
  // events.
  in.writer.reset();
  thread.join();
  // A body may itself spawn another, growing the vector while it runs: hence the index instead of
  // iterators, the copy of the body, and the cap of 64 on a chain that keeps going. The mutex is
  // not held here, since `spawn_thread` locks it.
  for (std::size_t i = 0; i < desk.threads.size() && i < 64; ++i) {
    auto body = desk.threads[i];
    body();
  }

  // Taken before the clean-up, which has to empty the record, so that the loop below still knows
  // which keys to look for.
  const auto held = service.held_keys();
  service.fix_key_down_timeout_at_exit();
  if (!service.held_keys().empty()) __builtin_trap();
  // Every recorded key is up again (a map-mode key through the hook on X11, through the
  // library's raw key on Wayland).
  for (const auto& [key, when] : held) {
    if (key.kind == server::input_service::HeldKey::Kind::Raw) {
      if (desk.hooked.contains(static_cast<std::uint32_t>(key.value))) __builtin_trap();
      if (desk.down.contains(key_text(Key::raw_code(static_cast<std::uint16_t>(key.value))))) {
        __builtin_trap();
      }
    } else if (key.value >= server::input_service::KEY_CHAR_BASE) {
      // Character keys are stored as the base plus the code point, so base + 97 is 'a'. Surrogates
      // and values above 0x10FFFF are no characters; base + 0xD800 is looked up as character 0.
      const auto c = key.value - server::input_service::KEY_CHAR_BASE;
      const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
      if (desk.down.contains(key_text(Key::character(scalar ? static_cast<char32_t>(c) : 0)))) {
        __builtin_trap();
      }
    } else if (auto k = server::input_service::control_key_lookup(
                   static_cast<std::int32_t>(key.value))) {
      // A value the lookup does not know stands for no library key, so nothing is checked for it.
      if (desk.down.contains(key_text(*k))) __builtin_trap();
    }
  }
  return 0;
}
