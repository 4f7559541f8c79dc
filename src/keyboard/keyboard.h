#pragma once

// The controlling side's keyboard: while a session window has the focus the keyboard hook grabs
// the local keyboard and every key event becomes KeyEvent messages for the current session,
// in the session's keyboard mode (legacy, map or translate). Giving the grab back releases every
// key still held on the peer.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "libs/base/clock.h"
#include "libs/keyvane/key.h"
#include "proto/message.pb.h"
#include "src/keyboard/key_codes.h"
#include "src/keyboard/keyboard_modes.h"

namespace keyvane {
class Keyvane;
}

namespace libquorvane::keyboard {

// The session whose key messages are sent (the session window bridge's).
class KeyboardSession {
 public:
  virtual ~KeyboardSession() = default;
  // The keyboard mode name ("legacy", "map", "translate").
  virtual std::string keyboard_mode() = 0;
  // The peer's platform text as the peer reported it ("Windows", "Mac OS", "Linux").
  virtual std::string peer_platform() = 0;
  virtual void send_key_event(const vqz::KeyEvent& event) = 0;
};

enum class GrabCommand : int { Enable = 0, Disable = 1 };

// The grab commands of the keyboard hook; may be sent from any thread.
class GrabHook {
 public:
  virtual ~GrabHook() = default;
  virtual void send_grab_command(GrabCommand command) = 0;
};

enum class GrabRequest : std::uint8_t { Run, Wait };

// The id of the session window that holds the grab: the session's id widened to 128 bits.
struct GrabOwner {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  static constexpr GrabOwner of_session(std::uint64_t id) { return {0, id}; }
  bool operator==(const GrabOwner&) const = default;
};
// "0x" and the id in lower-case hexadecimal.
std::string grab_owner_text(const GrabOwner& owner);

// A key value of the key-name table: a character for `chr` or a control key.
using KeyNameValue = std::variant<char32_t, vqz::ControlKey>;
// The 118 names of the session page's key input ("VK_A", "CTRL_ALT_DEL", ...).
const std::unordered_map<std::string, KeyNameValue>& key_name_map();

vqz::KeyEvent lock_screen_key_event();
// CtrlAltDel for the platform text "Windows", otherwise Delete pressed with Alt and Control.
vqz::KeyEvent ctrl_alt_del_key_event(std::string_view platform);

// "Mac OS" -> "macos": lower case without white space.
std::string normalized_platform(std::string_view platform);

struct KeyboardDeps {
  // Null: grab commands go nowhere.
  std::shared_ptr<GrabHook> hook;
  // The local lock and modifier key states (`client_key_state`, a ClientKeyState).
  std::function<bool(keyvane::Key::Name)> key_state;
  // The local keyboard-type setting ("ISO" for the ISO macOS table).
  std::function<std::string()> kb_layout_type;
  const base::Clock* clock = &base::system_clock();
  // Runs the task on a thread of its own after the delay (the deferred grab release).
  std::function<void(std::chrono::milliseconds, std::function<void()>)> run_after;
};

class Keyboard {
 public:
  explicit Keyboard(KeyboardDeps deps);
  // Waits for a deferred release that is running; one still to come then does nothing.
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;

  static constexpr std::chrono::milliseconds kGrabDebounce{300};
  static constexpr std::chrono::milliseconds kDeferredRelease{350};

  // The grab callback: non-key events come back unchanged, key events are swallowed.
  std::optional<HookEvent> grab_key_event(const HookEvent& event);
  void process_event(std::string_view mode_name, const HookEvent& event);
  void client_keyboard_grab(GrabRequest request, std::string_view mode_name, GrabOwner owner);

  void set_current_session(std::shared_ptr<KeyboardSession> session);
  // Clears the holder when it holds this session.
  void clear_current_session(const KeyboardSession* session);
  std::shared_ptr<KeyboardSession> current_session();

  // Alt, ctrl, shift and command ORed with the tracked modifier keys.
  std::array<bool, 4> merge_modifier_states(bool alt, bool ctrl, bool shift, bool command);
  static void add_modifiers(vqz::KeyEvent& event, bool alt, bool ctrl, bool shift, bool command);
  void send_key_event(const vqz::KeyEvent& event);

  // Test views.
  bool modifier_pressed(std::uint16_t linux_code);
  std::size_t pressed_key_count();
  std::optional<GrabOwner> grab_owner();
  bool release_pending();

 private:
  // Whether the keyboard still exists, for the deferred release's thread, which can outlive it
  // (a window closed within the debounce).
  struct Lifetime {
    std::mutex mutex;
    bool alive = true;
  };
  struct Ownership {
    std::optional<GrabOwner> owner;
    std::optional<std::chrono::steady_clock::time_point> last_run;
    bool release_pending = false;
  };
  // A held key: its last press and the mode it was sent in (its release goes out in that mode).
  struct PressedKey {
    HookEvent press;
    vqz::KeyboardMode mode = vqz::KeyboardMode::Legacy;
  };
  using PressedKeys = std::map<std::uint16_t, PressedKey>;

  bool local_state(keyvane::Key::Name name);
  std::string peer_platform_raw();
  PeerKeyContext peer_context();
  std::vector<vqz::KeyEvent> legacy_events(const HookEvent& event);
  std::vector<vqz::KeyEvent> map_events(std::string_view platform, const HookEvent& event,
                                        vqz::KeyboardMode mode);
  std::vector<vqz::KeyEvent> translate_events(std::string_view platform, const HookEvent& event);
  PressedKeys take_pressed_keys();
  void release_grab_if_unowned();
  void release_taken_keys(const PressedKeys& taken);
  void deferred_grab_release(GrabOwner owner, std::chrono::steady_clock::time_point last_run);
  void send_grab(GrabCommand command);

  KeyboardDeps deps_;
  std::mutex modifiers_mutex_;
  std::array<std::pair<std::uint16_t, bool>, 8> modifier_key_states_;
  std::mutex pressed_mutex_;
  PressedKeys pressed_keys_;
  std::mutex ownership_mutex_;
  Ownership ownership_;
  std::mutex grab_switch_mutex_;
  std::mutex session_mutex_;
  std::shared_ptr<KeyboardSession> session_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

// Forwards grab commands to the hook set at the time of the command, none before the first: the
// keyboard takes it before the hook exists (the hook's callback needs the keyboard).
class GrabHookSlot final : public GrabHook {
 public:
  void set(std::shared_ptr<GrabHook> hook);
  void send_grab_command(GrabCommand command) override;

 private:
  std::mutex mutex_;
  std::shared_ptr<GrabHook> hook_;
};

// The local key states (`client_key_state`) from the controlling side's own input simulator,
// created on first use.
class ClientKeyState {
 public:
  ClientKeyState();
  ~ClientKeyState();
  ClientKeyState(const ClientKeyState&) = delete;
  ClientKeyState& operator=(const ClientKeyState&) = delete;
  bool operator()(keyvane::Key::Name name);

 private:
  std::mutex mutex_;
  std::unique_ptr<keyvane::Keyvane> simulator_;
};

// Gives the grab back when a session ends: sends Wait for the session's id, so the local
// keyboard is never left grabbed by a session that is gone, and clears the current session.
class SessionKeyboardGuard {
 public:
  SessionKeyboardGuard(Keyboard& keyboard, std::shared_ptr<KeyboardSession> session,
                       std::uint64_t session_id);
  ~SessionKeyboardGuard();
  SessionKeyboardGuard(const SessionKeyboardGuard&) = delete;
  SessionKeyboardGuard& operator=(const SessionKeyboardGuard&) = delete;

 private:
  Keyboard& keyboard_;
  std::shared_ptr<KeyboardSession> session_;
  std::uint64_t session_id_;
};

}  // namespace libquorvane::keyboard
