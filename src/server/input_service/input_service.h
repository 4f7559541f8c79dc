#pragma once

// The controlled side's input service: the peer's mouse and key events applied to the local
// desktop through the process's one input-simulation instance, the control-key table, the record
// of keys the peer holds down and their release.
//
// Lock order: the simulator lock first, then the held-key record, the relative-mouse set, the
// last peer position or the display remap, each taken inside it only for one read or write.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/keyvane/keyvane.h"
#include "proto/message.pb.h"
#include "src/server/display_service/display_service.h"
#include "src/server/interfaces/input.h"
#include "src/server/service/input_records.h"

namespace libquorvane::server::input_service {

inline constexpr std::string_view kInputServiceTarget = "libquorvane::server::input_service";

inline constexpr std::int32_t MAX_RELATIVE_MOUSE_DELTA = 10000;
// The most wheel steps one event turns, either way.
inline constexpr std::int32_t MAX_WHEEL_STEPS = 64;
inline constexpr std::uint64_t KEY_CHAR_BASE = 9999;
inline constexpr std::chrono::milliseconds KEY_HOLD_TIMEOUT{360000};
// The most keys the held-key record keeps (buttons aside): far more than every session's peer
// can hold down at once, so that a peer pressing ever new codes without releasing them cannot
// make it grow without end.
inline constexpr std::size_t MAX_HELD_KEYS = 4096;
// The most screen locks that wait to be typed at once (a key-down and its key-up).
inline constexpr int MAX_PENDING_SCREEN_LOCKS = 2;

// The control-key table: a `ControlKey` value to the library key it presses.
std::optional<keyvane::Key> control_key_lookup(std::int32_t value);
// Every row of the table, in value order.
std::span<const std::pair<std::int32_t, keyvane::Key>> control_key_rows();

// A key of the held-key record: an X key code pressed by map mode (through the hook on X11,
// through the library's raw key elsewhere), a library value
// (a `ControlKey` value, or a character code plus KEY_CHAR_BASE), or a mouse button by its bit
// of the event mask's button part (0x01 left ... 0x10 forward). Buttons are kept with the keys
// so that a session ending mid-drag does not leave the desktop's button down. Only a key an
// event can leave down is recorded (and the schema's own control keys): not a control-key value
// the schema does not name, a key code no key has, a value that is no character (held as the NUL
// it types) or a pasted character.
struct HeldKey {
  enum class Kind : std::uint8_t { Raw, Library, Button };
  Kind kind = Kind::Library;
  std::uint64_t value = 0;
  static HeldKey raw(std::uint32_t code) { return {Kind::Raw, code}; }
  static HeldKey library(std::uint64_t v) { return {Kind::Library, v}; }
  static HeldKey button(std::uint32_t bit) { return {Kind::Button, bit}; }
  auto operator<=>(const HeldKey&) const = default;
};

// What the peer-cursor overlay draws.
struct CursorOverlay {
  float x = 0;
  float y = 0;
  std::uint32_t argb = 0;
  std::int32_t buttons = 0;
  std::string text;
};

struct LatestPeerInput {
  std::int64_t time = 0;  // ms since the Unix epoch, 0 when the clock cannot be read
  std::int32_t conn = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const LatestPeerInput&) const = default;
};

// Everything the service reaches outside itself; the composition root builds the program's
// answer, tests hand in their own.
// The time the input service reads and the threads and pauses it takes.
class InputRuntime {
 public:
  virtual ~InputRuntime() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual std::int64_t wall_ms() = 0;
  virtual void sleep(std::chrono::milliseconds pause) = 0;
  // Runs `body` on a detached thread of its own; a thread that cannot be started is fatal.
  virtual void spawn_thread(std::function<void()> body) = 0;
};

// What the desktop beside the simulator does for the input service.
class InputDesktop {
 public:
  virtual ~InputDesktop() = default;
  // The keyboard hook's event simulator (X11 only): a press or release of an X key code through
  // the X server; false when it could not be sent.
  virtual bool simulate_x_key(std::uint32_t x_keycode, bool down) = 0;
  // Puts text on the local clipboard; false when that failed (it logs by itself).
  virtual bool set_clipboard_content(std::string_view text) = 0;
  // Lets the keyboard-layout cache catch up (Wayland server; waits at most 25 ms).
  virtual void wait_for_layout_refresh() = 0;
  // The peer-cursor overlay under `key` ("{conn}-cursor").
  virtual void update_whiteboard(const std::string& key, const CursorOverlay& cursor) = 0;
  // The pointer position read after a relative move through the calling thread's own pointer
  // context; none when the thread has no such context.
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> pointer_location() = 0;
};

struct InputEnvironment {
  bool x11_desktop = true;
  bool server_role = true;
  std::shared_ptr<InputRuntime> runtime;
  std::shared_ptr<InputDesktop> desktop;
  // The display service's remap record; null when there is none.
  display_service::DisplayLayoutRemap* layout_remap = nullptr;
  // The records the mouse-position service reads (they outlive the service): the local pointer
  // position and the latest peer input are written there too; null: not written.
  service::CursorPositionRecord* cursor_record = nullptr;
  service::PeerInputRecord* peer_input_record = nullptr;
};

// How often the cursor-position recorder looks where the local pointer is: the mouse-position
// service's own interval.
inline constexpr std::chrono::milliseconds kCursorRecorderInterval{33};

// The keyboard hook's simulator: fake key events of X key codes through an XTest context of its
// own (not the simulator's, so map mode does not take the simulator lock), opened on the first
// event; one that could not be opened is not tried again.
class HookKeySimulator {
 public:
  HookKeySimulator();
  ~HookKeySimulator();
  HookKeySimulator(const HookKeySimulator&) = delete;
  HookKeySimulator& operator=(const HookKeySimulator&) = delete;

  // One press or release; false when it could not be sent.
  bool simulate_x_key(std::uint32_t x_keycode, bool down);

 private:
  std::mutex mutex_;
  std::unique_ptr<keyvane::X11Devices> devices_;
  bool tried_ = false;
};
// The pointer position through the calling thread's own libxdo context; none without one.
std::optional<std::pair<std::int32_t, std::int32_t>> thread_pointer_location();

// Where (x, y) of the peer's layout lies on the desktop's; unchanged when no peer display holds
// it or the display has no counterpart.
std::pair<std::int32_t, std::int32_t> remap_pointer_position(
    std::int32_t x, std::int32_t y, const std::vector<pixora::wayland::DisplayRect>& peer_layout,
    const std::vector<pixora::wayland::DisplayRect>& desktop_layout);

class InputService {
 public:
  InputService(std::unique_ptr<keyvane::Keyvane> simulator, InputEnvironment env);
  // Waits for a cursor-position recorder that runs to end its look.
  ~InputService();
  InputService(const InputService&) = delete;
  InputService& operator=(const InputService&) = delete;

  // The simulator under its lock, for the other input code of the process (the Wayland
  // set-up installs its custom devices through it).
  struct Locked {
    std::unique_lock<std::mutex> lock;
    keyvane::Keyvane& simulator;
  };
  Locked lock_simulator();

  // ---- the session's input thread and the mouse path ----
  // Applies the connection's items one at a time until every sender is gone, then gives the
  // remapped key codes back and ends.
  void input_thread_loop(interfaces::InputReceiver input, interfaces::OutboundSender outbound);
  // Applies the item in its place in the queue (its key event is moved out).
  void apply_input_item(interfaces::InputItem& item);
  void apply_mouse_event(const vqz::MouseEvent& event, std::int32_t conn,
                         const std::string& username, std::uint32_t argb, bool simulate,
                         bool show_cursor);
  void set_relative_mouse_active(std::int32_t conn, bool active);
  bool relative_mouse_active(std::int32_t conn);
  void update_last_cursor_pos(std::int32_t x, std::int32_t y);
  std::optional<std::pair<std::int32_t, std::int32_t>> last_cursor_pos();
  LatestPeerInput latest_peer_input();

  // ---- the cursor-position recorder ----
  // Starts the recorder's thread unless it runs: every kCursorRecorderInterval it reads the
  // local pointer through its own pointer context (`InputDesktop::pointer_location`) and records
  // it with update_last_cursor_pos, until stop_cursor_recorder. A start after a stop starts a
  // new thread; the old one ends at its next look.
  void start_cursor_recorder();
  void stop_cursor_recorder();
  bool cursor_recorder_running() const { return recorder_->on.load(); }

  // ---- key events ----
  void apply_key_event(const vqz::KeyEvent& event);
  // Starts the screen-lock thread (Meta+L through the legacy path) and returns; starts none
  // while MAX_PENDING_SCREEN_LOCKS locks are still being typed.
  void lock_local_screen();

  // ---- held keys ----
  // False, and nothing recorded, for a new key going down while the record is full: the caller
  // then leaves it up, so that nothing it presses goes unrecorded. Buttons are always recorded.
  bool record_pressed_key(HeldKey key, bool down);
  std::map<HeldKey, std::chrono::steady_clock::time_point> held_keys();
  void release_pressed_keys(bool force);
  void fix_key_down_timeout_at_exit();
  bool exiting() const { return exiting_.load(); }
  void release_modifiers();
  void clear_remapped_keycodes();

  // ---- with the simulator lock held ----
  void fix_modifiers(keyvane::Keyvane& sim, const std::vector<vqz::ControlKey>& modifiers,
                     std::int32_t control_key);
  bool get_modifier_state(keyvane::Keyvane& sim, const keyvane::Key& key);
  bool is_shortcut_modifier_held(keyvane::Keyvane& sim);
  void release_shift_for_text(keyvane::Keyvane& sim);
  void input_text_via_clipboard_server(keyvane::Keyvane& sim, std::string_view text);

  const InputEnvironment& environment() const { return env_; }

 private:
  struct LockSync {
    bool caps = false;
    bool num = false;
  };
  std::optional<bool> lock_sync_of(const vqz::KeyEvent& e) const;  // none / with Num Lock
  LockSync sync_lock_keys(const vqz::KeyEvent& e, bool with_num);
  void wait_lock_key_state(keyvane::Keyvane& sim, bool wanted, const keyvane::Key& key);
  void press_raw_key(std::uint16_t code, bool down);
  void map_mode(const vqz::KeyEvent& e);
  void translate_mode(const vqz::KeyEvent& e);
  void legacy_mode(const vqz::KeyEvent& e);
  // Counts a screen lock in; false when as many as may wait are still being typed.
  bool begin_screen_lock();
  // Types Meta+L on a thread of its own and counts the lock out.
  void type_screen_lock();
  void legacy_char(keyvane::Keyvane& sim, const vqz::KeyEvent& e, std::uint32_t c);
  void hook_simulate(std::uint32_t code, bool down, bool raw);
  std::vector<keyvane::Key> press_modifiers(keyvane::Keyvane& sim,
                                            const std::vector<vqz::ControlKey>& modifiers,
                                            bool skip_lock_keys);
  bool wayland_server() const { return !env_.x11_desktop && env_.server_role; }
  void store_latest_peer_input(std::int32_t conn, std::int32_t x, std::int32_t y);

  InputEnvironment env_;
  std::mutex simulator_mutex_;
  std::unique_ptr<keyvane::Keyvane> simulator_;
  std::atomic<bool> exiting_{false};
  std::atomic<int> pending_screen_locks_{0};

  std::mutex held_mutex_;
  std::map<HeldKey, std::chrono::steady_clock::time_point> held_;
  std::size_t held_keys_ = 0;  // the entries of held_ that are not buttons
  bool held_full_logged_ = false;
  std::mutex relative_mutex_;
  std::set<std::int32_t> relative_;
  std::mutex latest_mutex_;
  LatestPeerInput latest_;
  std::mutex local_pointer_mutex_;
  std::optional<std::pair<std::int32_t, std::int32_t>> local_pointer_;
  std::chrono::steady_clock::time_point local_pointer_changed_{};
  // Shared with the recorder's thread, which may start after this service is gone: it then sees
  // `closing` and touches nothing of it.
  struct RecorderState {
    std::atomic<bool> on{false};
    std::atomic<std::uint64_t> generation{0};
    std::mutex mutex;
    std::condition_variable ended;
    bool closing = false;
    int running = 0;
  };
  std::shared_ptr<RecorderState> recorder_ = std::make_shared<RecorderState>();
};

// The number of the input layer's named key that an X key code stands for: the eight modifier
// keys (Alt 5, right Alt 6, Control 9, right Control 10, Shift 41, right Shift 42, Meta 47,
// right Meta 48); -1 for every other code.
std::int32_t input_key_number(std::uint32_t x_keycode);

}  // namespace libquorvane::server::input_service
