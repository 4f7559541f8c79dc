// Hook events as the keyboard hook delivers them (any key code, press, release or another
// kind, text of any bytes, UTF-8 or not, dead keys, any keysym) through the grab callback in
// every keyboard mode and for every peer platform, with grab switches in between. After the
// last window's Wait past the debounce, nothing is held: no pressed key, no tracked modifier.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libs/base/clock.h"
#include "src/keyboard/keyboard.h"

using namespace libquorvane::keyboard;

namespace {

class Session final : public KeyboardSession {
 public:
  std::string mode = "map";
  std::string platform = "Linux";
  std::string keyboard_mode() override { return mode; }
  std::string peer_platform() override { return platform; }
  void send_key_event(const vqz::KeyEvent& event) override {
    if (event.modifiers.size() > 8) std::abort();
    ++sent;
  }
  std::size_t sent = 0;
};

const char* kModes[] = {"legacy", "map", "translate", "auto"};
const char* kPlatforms[] = {"Windows", "Mac OS", "Android", "Linux", "windows", "iOS"};
const char* kLayoutTypes[] = {"", "ISO", "ANSI"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::FakeClock clock;
  std::uint8_t locks = 0;
  std::string layout_type;
  KeyboardDeps deps;
  deps.clock = &clock;
  deps.key_state = [&](keyvane::Key::Name name) {
    return (locks >> (static_cast<unsigned>(name) % 8)) & 1;
  };
  deps.kb_layout_type = [&] { return layout_type; };
  std::vector<std::function<void()>> deferred;
  deps.run_after = [&](std::chrono::milliseconds, std::function<void()> task) {
    deferred.push_back(std::move(task));
  };
  Keyboard keyboard(std::move(deps));
  auto session = std::make_shared<Session>();
  keyboard.set_current_session(session);

  std::size_t i = 0;
  auto next = [&]() -> std::uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const std::uint8_t op = next();
    switch (op % 8) {
      case 0:
        session->mode = kModes[next() % 4];
        session->platform = kPlatforms[next() % 6];
        layout_type = kLayoutTypes[next() % 3];
        break;
      case 1: {
        const auto owner = GrabOwner::of_session(next() % 3);
        keyboard.client_keyboard_grab((op & 0x80) ? GrabRequest::Wait : GrabRequest::Run,
                                      session->mode, owner);
        break;
      }
      case 2:
        clock.advance(std::chrono::milliseconds(next() * 4));
        if (!deferred.empty() && (op & 0x40)) {
          auto task = std::move(deferred.front());
          deferred.erase(deferred.begin());
          task();
        }
        break;
      case 3:
        locks = next();
        break;
      default: {
        HookEvent event;
        const std::uint8_t kind = next();
        event.type = kind % 5 == 4   ? HookEventType::Other
                     : kind % 2 == 0 ? HookEventType::KeyPress
                                     : HookEventType::KeyRelease;
        event.position_code = next();
        event.key = hook_key_from_x_keycode(event.position_code);
        event.platform_code = (kind & 0x80) ? 0xFE03u : 0xFF00u | next();
        const std::size_t text_length = next() % 5;
        if (text_length > 0) {
          std::string text;
          for (std::size_t t = 1; t < text_length; ++t) text.push_back(static_cast<char>(next()));
          event.text = HookText{text, {}, (kind & 0x40) != 0};
        }
        keyboard.grab_key_event(event);
        break;
      }
    }
  }
  // The last window leaves past the debounce; every deferred release runs.
  clock.advance(std::chrono::seconds(1));
  for (std::uint64_t id = 0; id < 3; ++id) {
    keyboard.client_keyboard_grab(GrabRequest::Wait, "map", GrabOwner::of_session(id));
  }
  for (auto& task : deferred) task();
  if (keyboard.grab_owner().has_value()) std::abort();
  // A key pressed while nobody held the grab is released at the next grab's end; here every
  // window has ended, so a final Run and Wait of one window gives everything back.
  keyboard.client_keyboard_grab(GrabRequest::Run, "map", GrabOwner::of_session(9));
  clock.advance(std::chrono::seconds(1));
  keyboard.client_keyboard_grab(GrabRequest::Wait, "map", GrabOwner::of_session(9));
  if (keyboard.pressed_key_count() != 0) std::abort();
  for (std::uint16_t key :
       {keys::KEY_LEFTSHIFT, keys::KEY_RIGHTSHIFT, keys::KEY_LEFTCTRL, keys::KEY_RIGHTCTRL,
        keys::KEY_LEFTALT, keys::KEY_RIGHTALT, keys::KEY_LEFTMETA, keys::KEY_RIGHTMETA}) {
    if (keyboard.modifier_pressed(key)) std::abort();
  }
  return 0;
}
