#include "src/server/input_service.h"

#include <algorithm>
#include <array>
#include <exception>
#include <type_traits>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::server {

namespace {

using keyvane::Key;
using Name = keyvane::Key::Name;
using vqz::ControlKey;

constexpr std::pair<std::int32_t, Key> row(std::int32_t value, Name name) {
  return {value, Key::named(name)};
}

// clang-format off
constexpr std::array<std::pair<std::int32_t, Key>, 75> kControlKeyRows{{
    row(1, Name::Alt), row(2, Name::Backspace), row(3, Name::CapsLock), row(4, Name::Control),
    row(5, Name::Delete), row(6, Name::DownArrow), row(7, Name::End), row(8, Name::Escape),
    row(9, Name::F1), row(10, Name::F10), row(11, Name::F11), row(12, Name::F12),
    row(13, Name::F2), row(14, Name::F3), row(15, Name::F4), row(16, Name::F5),
    row(17, Name::F6), row(18, Name::F7), row(19, Name::F8), row(20, Name::F9),
    row(21, Name::Home), row(22, Name::LeftArrow), row(23, Name::Meta), row(24, Name::Option),
    row(25, Name::PageDown), row(26, Name::PageUp), row(27, Name::Return),
    row(28, Name::RightArrow), row(29, Name::Shift), row(30, Name::Space), row(31, Name::Tab),
    row(32, Name::UpArrow), row(33, Name::Numpad0), row(34, Name::Numpad1),
    row(35, Name::Numpad2), row(36, Name::Numpad3), row(37, Name::Numpad4),
    row(38, Name::Numpad5), row(39, Name::Numpad6), row(40, Name::Numpad7),
    row(41, Name::Numpad8), row(42, Name::Numpad9), row(43, Name::Cancel), row(44, Name::Clear),
    row(45, Name::Alt), row(46, Name::Pause), row(47, Name::Kana), row(48, Name::Hangul),
    row(49, Name::Junja), row(50, Name::Final), row(51, Name::Hanja), row(52, Name::Kanji),
    row(53, Name::Convert), row(54, Name::Select), row(55, Name::Print), row(56, Name::Execute),
    row(57, Name::Snapshot), row(58, Name::Insert), row(59, Name::Help), row(60, Name::Sleep),
    row(61, Name::Separator), row(62, Name::Scroll), row(63, Name::NumLock), row(64, Name::RWin),
    row(65, Name::Apps), row(66, Name::Multiply), row(67, Name::Add), row(68, Name::Subtract),
    row(69, Name::Decimal), row(70, Name::Divide), row(71, Name::Equals),
    row(72, Name::NumpadEnter), row(73, Name::RightShift), row(74, Name::RightControl),
    row(75, Name::RightAlt),
}};
// clang-format on

constexpr bool rows_sorted() {
  for (std::size_t i = 1; i < kControlKeyRows.size(); ++i) {
    if (kControlKeyRows[i - 1].first >= kControlKeyRows[i].first) return false;
  }
  return true;
}
static_assert(rows_sorted());

constexpr std::int32_t kCtrlAltDel = 100;
constexpr std::int32_t kLockScreen = 101;
// The X key codes of the left and right Shift (the hook's KEY_LEFTSHIFT, KEY_RIGHTSHIFT).
constexpr std::uint32_t kXLeftShift = 50;
constexpr std::uint32_t kXRightShift = 62;
// The X key code of Insert, pressed with Shift to paste.
constexpr std::uint16_t kXInsert = 118;

bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }
bool printable_ascii_char(std::uint32_t c) { return c >= 0x20 && c <= 0x7E; }
bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return printable_ascii_char(static_cast<unsigned char>(c)); });
}

std::string utf8_of(char32_t c) {
  std::string out;
  base::utf8_append(out, c);
  return out;
}

// The characters of a UTF-8 text, each broken piece as U+FFFD.
std::vector<char32_t> chars_of(std::string_view s) {
  const auto points = base::utf8_code_points(s);
  return {points.begin(), points.end()};
}

bool contains(const std::vector<ControlKey>& modifiers, std::int32_t value) {
  return std::any_of(modifiers.begin(), modifiers.end(),
                     [&](ControlKey k) { return static_cast<std::int32_t>(k) == value; });
}

// A key's name for the logs: the variant's name only, never a character or a code.
std::string_view key_log_name(const Key& key) { return keyvane::key_variant_name(key.name); }

std::string mode_name(vqz::KeyboardMode mode) {
  switch (static_cast<std::int32_t>(mode)) {
    case 0:
      return "Legacy";
    case 1:
      return "Map";
    case 2:
      return "Translate";
    case 3:
      return "Auto";
    default:
      return std::to_string(static_cast<std::int32_t>(mode));
  }
}

std::optional<keyvane::MouseButton> button_of(std::int32_t buttons) {
  switch (buttons) {
    case 0x01:
      return keyvane::MouseButton::Left;
    case 0x02:
      return keyvane::MouseButton::Right;
    case 0x04:
      return keyvane::MouseButton::Middle;
    case 0x08:
      return keyvane::MouseButton::Back;
    case 0x10:
      return keyvane::MouseButton::Forward;
    default:
      return std::nullopt;
  }
}

// Twin of each modifier key on the other side of the keyboard.
std::optional<Key> twin_of(const Key& key) {
  switch (key.name) {
    case Name::Alt:
      return Key::named(Name::RightAlt);
    case Name::RightAlt:
      return Key::named(Name::Alt);
    case Name::Control:
      return Key::named(Name::RightControl);
    case Name::RightControl:
      return Key::named(Name::Control);
    case Name::Meta:
      return Key::named(Name::RWin);
    case Name::RWin:
      return Key::named(Name::Meta);
    case Name::Shift:
      return Key::named(Name::RightShift);
    case Name::RightShift:
      return Key::named(Name::Shift);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Key> control_key_lookup(std::int32_t value) {
  auto it = std::lower_bound(kControlKeyRows.begin(), kControlKeyRows.end(), value,
                             [](const auto& r, std::int32_t v) { return r.first < v; });
  if (it == kControlKeyRows.end() || it->first != value) return std::nullopt;
  return it->second;
}

std::span<const std::pair<std::int32_t, Key>> control_key_rows() { return kControlKeyRows; }

std::int32_t input_key_number(std::uint32_t x_keycode) {
  switch (x_keycode) {
    case 64:
      return 5;  // left Alt
    case 108:
      return 6;  // right Alt
    case 37:
      return 9;  // left Control
    case 105:
      return 10;  // right Control
    case 50:
      return 41;  // left Shift
    case 62:
      return 42;  // right Shift
    case 133:
      return 47;  // left Meta
    case 134:
      return 48;  // right Meta
    default:
      return -1;
  }
}

std::pair<std::int32_t, std::int32_t> remap_pointer_position(
    std::int32_t x, std::int32_t y, const std::vector<pixora::wayland::DisplayRect>& peer_layout,
    const std::vector<pixora::wayland::DisplayRect>& desktop_layout) {
  auto inside = [&](const pixora::wayland::DisplayRect& d) {
    return std::int64_t{d.x} <= x && x < std::int64_t{d.x} + d.width && std::int64_t{d.y} <= y &&
           y < std::int64_t{d.y} + d.height;
  };
  auto d1 = std::find_if(peer_layout.begin(), peer_layout.end(), inside);
  if (d1 == peer_layout.end()) return {x, y};
  const pixora::wayland::DisplayRect* d2 = nullptr;
  if (!d1->name.empty()) {
    auto it = std::find_if(desktop_layout.begin(), desktop_layout.end(),
                           [&](const auto& d) { return d.name == d1->name; });
    if (it != desktop_layout.end()) d2 = &*it;
  } else if (peer_layout.size() == desktop_layout.size()) {
    d2 = &desktop_layout[static_cast<std::size_t>(d1 - peer_layout.begin())];
  }
  if (d2 == nullptr) return {x, y};
  auto scale = [](std::int32_t v, std::int32_t from_origin, std::int32_t from_size,
                  std::int32_t to_origin, std::int32_t to_size) -> std::int32_t {
    if (from_size < 2 || to_size < 2) return to_origin;
    std::int64_t r = std::int64_t{to_origin} + (std::int64_t{v} - from_origin) *
                                                   (std::int64_t{to_size} - 1) /
                                                   (std::int64_t{from_size} - 1);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
  };
  return {scale(x, d1->x, d1->width, d2->x, d2->width),
          scale(y, d1->y, d1->height, d2->y, d2->height)};
}

InputService::InputService(std::unique_ptr<keyvane::Keyvane> simulator, InputEnvironment env)
    : env_(std::move(env)), simulator_(std::move(simulator)) {}

InputService::Locked InputService::lock_simulator() {
  std::unique_lock lock(simulator_mutex_);
  return Locked{std::move(lock), *simulator_};
}

// ---------------------------------------------------------------------------------------------
// The input thread and the mouse path

void InputService::input_thread_loop(interfaces::InputReceiver input,
                                     interfaces::OutboundSender outbound) {
  // The wait has no time-out: a time-out would only go back to waiting.
  while (auto item = input.receive_blocking()) apply_input_item(std::move(*item));
  clear_remapped_keycodes();
  LOG_DEBUG(kInputThreadTarget, "Input thread exited");
  outbound = {};
  input.reset();
}

void InputService::apply_input_item(interfaces::InputItem item) {
  using namespace interfaces;
  if (auto* mouse = std::get_if<MouseInput>(&item)) {
    apply_mouse_event(mouse->event, mouse->conn_id, mouse->peer_name, mouse->conn_value,
                      mouse->input_allowed, mouse->show_pointer);
  } else if (auto* key = std::get_if<KeyInput>(&item)) {
    vqz::KeyEvent event = std::move(key->event);
    event.press = false;
    if (key->press) {
      event.down = true;
      apply_key_event(event);
      event.down = false;
    }
    apply_key_event(event);
  }
  // Touch input and the block-input commands have no effect here.
}

void InputService::apply_mouse_event(const vqz::MouseEvent& event, std::int32_t conn,
                                     const std::string& username, std::uint32_t argb, bool simulate,
                                     bool show_cursor) {
  const std::int32_t type = event.mask & 7;
  const std::int32_t buttons = event.mask >> 3;
  if (simulate && !exiting_.load()) {
    auto [lock, sim] = lock_simulator();
    std::vector<Key> pressed;
    if (type <= 5) {
      if (type == 1) {
        fix_modifiers(sim, event.modifiers, 0);
        pressed = press_modifiers(sim, event.modifiers, true);
      }
      switch (type) {
        case 0: {
          set_relative_mouse_active(conn, false);
          std::int32_t x = event.x;
          std::int32_t y = event.y;
          if (wayland_server() && env_.layout_remap != nullptr) {
            std::lock_guard remap_lock(env_.layout_remap->mutex);
            if (env_.layout_remap->remap_active) {
              std::tie(x, y) = remap_pointer_position(x, y, env_.layout_remap->peer_layout,
                                                      env_.layout_remap->desktop_layout);
            }
          }
          sim.mouse_move_to(x, y);
          std::lock_guard latest(latest_mutex_);
          latest_ = {env_.wall_ms(), conn, x, y};
          break;
        }
        case 1:
          if (auto button = button_of(buttons)) {
            auto result = sim.mouse_down(*button);
            if (result) {
              record_pressed_key(HeldKey::button(static_cast<std::uint32_t>(buttons)), true);
            } else {
              LOG_DEBUG(kInputServiceTarget, "{}, {}:{}", result.error().message(), __FILE__,
                        __LINE__);
            }
          }
          break;
        case 2:
          if (auto button = button_of(buttons)) {
            sim.mouse_up(*button);
            record_pressed_key(HeldKey::button(static_cast<std::uint32_t>(buttons)), false);
          }
          break;
        case 3:
        case 4: {
          // Steps are negated and clamped per event, so that one event cannot hold the input
          // lock for billions of clicks (-y of INT32_MIN included).
          auto negate = [](std::int32_t v) {
            return static_cast<std::int32_t>(
                std::clamp<std::int64_t>(-std::int64_t{v}, -MAX_WHEEL_STEPS, MAX_WHEEL_STEPS));
          };
          if (event.y != 0) sim.mouse_scroll_y(negate(event.y));
          if (event.x != 0) sim.mouse_scroll_x(negate(event.x));
          break;
        }
        case 5: {
          set_relative_mouse_active(conn, true);
          const auto dx = std::clamp(event.x, -MAX_RELATIVE_MOUSE_DELTA, MAX_RELATIVE_MOUSE_DELTA);
          const auto dy = std::clamp(event.y, -MAX_RELATIVE_MOUSE_DELTA, MAX_RELATIVE_MOUSE_DELTA);
          sim.mouse_move_relative(dx, dy);
          if (env_.pointer_location) {
            if (auto pos = env_.pointer_location()) {
              std::lock_guard latest(latest_mutex_);
              latest_ = {env_.wall_ms(), conn, pos->first, pos->second};
            }
          }
          break;
        }
        default:
          break;
      }
    }
    for (const auto& key : pressed) sim.key_up(key);
  }

  if (!show_cursor || type == 5 || relative_mouse_active(conn) || !env_.update_whiteboard) return;
  CursorOverlay cursor;
  cursor.argb = argb;
  cursor.text = username;
  if (type == 0) {
    cursor.x = static_cast<float>(event.x);
    cursor.y = static_cast<float>(event.y);
  } else if (type == 2 && buttons == 0x01) {
    cursor.buttons = 1;
    if (event.x == 0 && event.y == 0) {
      auto latest = latest_peer_input();
      cursor.x = static_cast<float>(latest.x);
      cursor.y = static_cast<float>(latest.y);
    } else {
      cursor.x = static_cast<float>(event.x);
      cursor.y = static_cast<float>(event.y);
    }
  } else {
    return;
  }
  env_.update_whiteboard(std::to_string(conn) + "-cursor", cursor);
}

void InputService::set_relative_mouse_active(std::int32_t conn, bool active) {
  std::lock_guard lock(relative_mutex_);
  if (active) {
    relative_.insert(conn);
  } else {
    relative_.erase(conn);
  }
}

bool InputService::relative_mouse_active(std::int32_t conn) {
  std::lock_guard lock(relative_mutex_);
  return relative_.contains(conn);
}

void InputService::update_last_cursor_pos(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(local_pointer_mutex_);
  if (local_pointer_ && *local_pointer_ == std::pair{x, y}) return;
  local_pointer_ = std::pair{x, y};
  local_pointer_changed_ = env_.monotonic_now();
}

std::optional<std::pair<std::int32_t, std::int32_t>> InputService::last_cursor_pos() {
  std::lock_guard lock(local_pointer_mutex_);
  return local_pointer_;
}

LatestPeerInput InputService::latest_peer_input() {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

std::vector<Key> InputService::press_modifiers(keyvane::Keyvane& sim,
                                               const std::vector<ControlKey>& modifiers,
                                               bool skip_lock_keys) {
  std::vector<Key> pressed;
  for (const auto modifier : modifiers) {
    auto key = control_key_lookup(static_cast<std::int32_t>(modifier));
    if (!key) continue;
    if (skip_lock_keys && (key->name == Name::CapsLock || key->name == Name::NumLock)) continue;
    if (get_modifier_state(sim, *key)) continue;
    if (!sim.key_down(*key)) continue;
    pressed.push_back(*key);
  }
  return pressed;
}

// ---------------------------------------------------------------------------------------------
// Modifier helpers (simulator lock held)

bool InputService::get_modifier_state(keyvane::Keyvane& sim, const Key& key) {
  if (sim.get_key_state(key)) return true;
  auto twin = twin_of(key);
  return twin && sim.get_key_state(*twin);
}

bool InputService::is_shortcut_modifier_held(keyvane::Keyvane& sim) {
  // Each modifier and its twin, in one read.
  const Key keys[] = {Key::named(Name::Control), Key::named(Name::RightControl),
                      Key::named(Name::Alt),     Key::named(Name::RightAlt),
                      Key::named(Name::Meta),    Key::named(Name::RWin)};
  const auto states = sim.get_key_states(keys);
  return std::find(states.begin(), states.end(), true) != states.end();
}

void InputService::release_shift_for_text(keyvane::Keyvane& sim) {
  if (is_shortcut_modifier_held(sim)) return;
  // Each side is looked at after the other was released, so that a Shift that reports down only
  // through its twin is not released twice.
  if (get_modifier_state(sim, Key::named(Name::Shift))) {
    if (env_.x11_desktop) {
      hook_simulate(kXLeftShift, false, false);
    } else {
      sim.key_up(Key::named(Name::Shift));
    }
  }
  if (get_modifier_state(sim, Key::named(Name::RightShift))) {
    if (env_.x11_desktop) {
      hook_simulate(kXRightShift, false, false);
    } else {
      sim.key_up(Key::named(Name::RightShift));
    }
  }
}

void InputService::fix_modifiers(keyvane::Keyvane& sim, const std::vector<ControlKey>& modifiers,
                                 std::int32_t v) {
  struct Line {
    Name local;
    std::int32_t skipped_when;
    std::int32_t kept_when;
  };
  static constexpr Line kLines[] = {
      {Name::Shift, 29, 29},   {Name::RightShift, 73, 29}, {Name::Alt, 1, 1},
      {Name::RightAlt, 75, 1}, {Name::Control, 4, 4},      {Name::RightControl, 74, 4},
      {Name::Meta, 23, 23},    {Name::RWin, 64, 23},
  };
  // The keys still to be looked at are read together, once until a key is released: a line and
  // its twin's line read the same two keys, and on X11 one query answers for all of them.
  std::map<Name, bool> known;
  std::size_t current = 0;
  auto state_of = [&](const Key& k) {
    if (auto it = known.find(k.name); it != known.end()) return it->second;
    std::vector<Key> keys;
    auto want = [&](const Key& key) {
      if (known.contains(key.name)) return;
      for (const auto& seen : keys) {
        if (seen.name == key.name) return;
      }
      keys.push_back(key);
    };
    for (std::size_t i = current; i < std::size(kLines); ++i) {
      if (v == kLines[i].skipped_when) continue;
      const Key key = Key::named(kLines[i].local);
      want(key);
      if (auto twin = twin_of(key)) want(*twin);
    }
    want(k);
    const auto states = sim.get_key_states(keys);
    for (std::size_t i = 0; i < keys.size(); ++i) known[keys[i].name] = states[i];
    return known[k.name];
  };
  for (; current < std::size(kLines); ++current) {
    const auto& line = kLines[current];
    if (v == line.skipped_when) continue;
    const Key key = Key::named(line.local);
    const auto twin = twin_of(key);
    const bool down = state_of(key) || (twin && state_of(*twin));
    if (down && !contains(modifiers, line.kept_when)) {
      sim.key_up(key);
      known.clear();
      LOG_DEBUG(kInputServiceTarget, "Fixed {}", key_log_name(key));
    }
  }
}

void InputService::input_text_via_clipboard_server(keyvane::Keyvane& sim, std::string_view text) {
  if (text.empty()) return;
  if (!env_.set_clipboard_content || !env_.set_clipboard_content(text)) return;
  if (!sim.key_down(Key::named(Name::Shift))) {
    LOG_ERROR(kInputServiceTarget,
              "input_text_via_clipboard_server: failed to press Shift, skipping paste");
    return;
  }
  if (!sim.key_down(Key::raw_code(kXInsert))) {
    LOG_ERROR(kInputServiceTarget,
              "input_text_via_clipboard_server: failed to press Insert, releasing Shift");
    sim.key_up(Key::named(Name::Shift));
    return;
  }
  sim.key_up(Key::raw_code(kXInsert));
  sim.key_up(Key::named(Name::Shift));
  env_.sleep(std::chrono::milliseconds(20));
}

void InputService::hook_simulate(std::uint32_t code, bool down, bool raw) {
  if (env_.simulate_x_key && env_.simulate_x_key(code, down)) return;
  // The key code of a key the peer typed is not logged; the Shift releases name their key.
  const char* kind = down ? "KeyPress" : "KeyRelease";
  if (raw) {
    LOG_ERROR(kInputServiceTarget, "Could not send {}(RawKey)", kind);
  } else {
    LOG_ERROR(kInputServiceTarget, "Could not send {}({})", kind,
              code == kXLeftShift ? "ShiftLeft" : "ShiftRight");
  }
}

// ---------------------------------------------------------------------------------------------
// Key events

std::optional<bool> InputService::lock_sync_of(const vqz::KeyEvent& e) const {
  using Case = vqz::KeyEvent::UnionCase;
  const auto mode = static_cast<std::int32_t>(e.mode);
  switch (e.union_case()) {
    case Case::kControlKey: {
      const auto v = static_cast<std::int32_t>(e.control_key());
      static constexpr std::int32_t kNone[] = {1, 4, 23, 27, 29, 31, 73, 74, 75};
      if (std::find(std::begin(kNone), std::end(kNone), v) != std::end(kNone)) return std::nullopt;
      return (v >= 33 && v <= 42) || v == 72;
    }
    case Case::kChr: {
      if (mode < 1 || mode > 3) return false;
      const auto c = e.chr();
      static constexpr std::uint32_t kNone[] = {64, 108, 37, 105, 133, 134, 50, 62, 36, 23};
      static constexpr std::uint32_t kNum[] = {82, 86, 63, 106, 91, 90, 87, 88,
                                               89, 83, 84, 85,  79, 80, 81};
      if (std::find(std::begin(kNone), std::end(kNone), c) != std::end(kNone)) return std::nullopt;
      return std::find(std::begin(kNum), std::end(kNum), c) != std::end(kNum);
    }
    case Case::kUnicode:
    case Case::kSeq:
      return false;
    default:
      return std::nullopt;
  }
}

void InputService::wait_lock_key_state(keyvane::Keyvane& sim, bool wanted, const Key& key) {
  if (env_.x11_desktop) return;
  if (env_.server_role) {
    for (int i = 0; i < 50; ++i) {
      env_.sleep(std::chrono::milliseconds(10));
      if (sim.get_key_state(key) == wanted) return;
    }
  } else {
    env_.sleep(std::chrono::milliseconds(50));
  }
}

InputService::LockSync InputService::sync_lock_keys(const vqz::KeyEvent& e, bool with_num) {
  LockSync sync;
  auto [lock, sim] = lock_simulator();
  const Key caps = Key::named(Name::CapsLock);
  const bool caps_wanted = contains(e.modifiers, 3);
  if (sim.get_key_state(caps) != caps_wanted) {
    sim.key_click(caps);
    wait_lock_key_state(sim, caps_wanted, caps);
    sync.caps = true;
  }
  if (with_num) {
    const Key num = Key::named(Name::NumLock);
    const bool num_wanted = contains(e.modifiers, 63);
    if (sim.get_key_state(num) != num_wanted) {
      sim.key_click(num);
      wait_lock_key_state(sim, num_wanted, num);
      sync.num = true;
    }
  }
  return sync;
}

void InputService::apply_key_event(const vqz::KeyEvent& e) {
  if (exiting_.load()) return;
  const auto mode = static_cast<std::int32_t>(e.mode);

  if (wayland_server() && env_.wait_for_layout_refresh) {
    bool wait = false;
    const bool seq_nonempty = e.has_seq() && !e.seq().empty();
    if (mode == 0 || mode < 0 || mode > 3) {
      wait = (e.has_chr() && e.down) ||
             (e.has_unicode() && is_scalar(e.unicode()) && printable_ascii_char(e.unicode())) ||
             (seq_nonempty && printable_ascii(e.seq()));
    } else if (mode == 2) {
      wait = seq_nonempty;
    } else if (mode == 3) {
      wait = seq_nonempty && printable_ascii(e.seq());
    }
    if (wait) env_.wait_for_layout_refresh();
  }

  std::optional<LockSync> sync;
  if (auto with_num = lock_sync_of(e)) sync = sync_lock_keys(e, *with_num);

  if (mode == 1) {
    map_mode(e);
  } else if (mode == 2) {
    translate_mode(e);
  } else {
    legacy_mode(e);
  }

  if (sync && (sync->caps || sync->num) && !wayland_server()) {
    auto [lock, sim] = lock_simulator();
    if (sync->caps) sim.key_click(Key::named(Name::CapsLock));
    if (sync->num) sim.key_click(Key::named(Name::NumLock));
  }
}

void InputService::press_raw_key(std::uint16_t code, bool down) {
  auto [lock, sim] = lock_simulator();
  if (down) {
    (void)sim.key_down(Key::raw_code(code));
  } else {
    sim.key_up(Key::raw_code(code));
  }
}

void InputService::map_mode(const vqz::KeyEvent& e) {
  const std::uint32_t code = e.has_chr() ? e.chr() : 0;
  if (env_.x11_desktop) {
    record_pressed_key(HeldKey::raw(code), e.down);
    hook_simulate(code, e.down, true);
  } else {
    press_raw_key(static_cast<std::uint16_t>(code & 0xFFFF), e.down);
  }
}

void InputService::translate_mode(const vqz::KeyEvent& e) {
  if (e.has_chr()) {
    map_mode(e);
    return;
  }
  if (e.has_unicode()) return;
  if (!e.has_seq()) {
    LOG_DEBUG(kInputServiceTarget, "Unreachable. Unexpected key event (mode={}, down={})",
              mode_name(e.mode), e.down);
    return;
  }
  const std::string& s = e.seq();
  auto [lock, sim] = lock_simulator();
  if (env_.x11_desktop) {
    release_shift_for_text(sim);
    for (char32_t c : chars_of(s)) sim.key_click(Key::character(c));
  } else if (!env_.server_role) {
    release_shift_for_text(sim);
    sim.key_sequence(s);
  } else if (is_shortcut_modifier_held(sim)) {
    for (char32_t c : chars_of(s)) {
      if (!printable_ascii_char(static_cast<std::uint32_t>(c))) {
        LOG_WARN(kInputServiceTarget,
                 "Hotkey with non-ASCII character may not work correctly on non-Latin keyboard "
                 "layouts");
      }
      sim.key_click(Key::character(c));
    }
  } else {
    release_shift_for_text(sim);
    if (printable_ascii(s)) {
      sim.key_sequence(s);
    } else {
      input_text_via_clipboard_server(sim, s);
    }
  }
}

void InputService::legacy_char(keyvane::Keyvane& sim, const vqz::KeyEvent& e, std::uint32_t c) {
  release_shift_for_text(sim);
  record_pressed_key(HeldKey::library(std::uint64_t{c} + KEY_CHAR_BASE), e.down);
  if (wayland_server() && !is_shortcut_modifier_held(sim)) {
    if (!is_scalar(c)) {
      LOG_WARN(kInputServiceTarget, "Ignore invalid unicode scalar in Wayland+uinput path: {}", c);
    } else if (printable_ascii_char(c)) {
      if (e.down) {
        (void)sim.key_down(Key::character(static_cast<char32_t>(c)));
      } else {
        sim.key_up(Key::character(static_cast<char32_t>(c)));
      }
    } else if (e.down) {
      input_text_via_clipboard_server(sim, utf8_of(static_cast<char32_t>(c)));
    }
    return;
  }
  const char32_t ch = is_scalar(c) ? static_cast<char32_t>(c) : U'\0';
  if (e.down) {
    if (!sim.key_down(Key::character(ch)) && is_scalar(c)) {
      std::string text = utf8_of(ch);
      const Key shifting[] = {Key::named(Name::Shift), Key::named(Name::RightShift),
                              Key::named(Name::CapsLock)};
      const auto states = sim.get_key_states(shifting);
      if (std::find(states.begin(), states.end(), true) != states.end()) {
        for (auto& b : text) {
          if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        }
      }
      sim.key_sequence(text);
    }
  } else {
    sim.key_up(Key::character(ch));
  }
}

void InputService::legacy_mode(const vqz::KeyEvent& e) {
  auto [lock, sim] = lock_simulator();
  std::vector<Key> pressed;
  if (e.down) {
    fix_modifiers(sim, e.modifiers,
                  e.has_control_key() ? static_cast<std::int32_t>(e.control_key()) : -1);
    pressed = press_modifiers(sim, e.modifiers, false);
  }
  if (e.has_control_key()) {
    const auto v = static_cast<std::int32_t>(e.control_key());
    if (v == kCtrlAltDel) {
      // nothing on this platform
    } else if (v == kLockScreen) {
      env_.spawn_thread([this] { lock_local_screen(); });
    } else {
      record_pressed_key(
          HeldKey::library(static_cast<std::uint64_t>(static_cast<std::uint32_t>(v))), e.down);
      if (auto key = control_key_lookup(v)) {
        if (e.down) {
          (void)sim.key_down(*key);
        } else {
          sim.key_up(*key);
        }
      }
    }
  } else if (e.has_chr()) {
    legacy_char(sim, e, e.chr());
  } else if (e.has_unicode()) {
    const auto u = e.unicode();
    release_shift_for_text(sim);
    if (wayland_server()) {
      if (is_scalar(u)) {
        if (printable_ascii_char(u)) {
          sim.key_sequence(utf8_of(static_cast<char32_t>(u)));
        } else {
          input_text_via_clipboard_server(sim, utf8_of(static_cast<char32_t>(u)));
        }
      }
    } else if (is_scalar(u)) {
      sim.key_sequence(utf8_of(static_cast<char32_t>(u)));
    }
  } else if (e.has_seq()) {
    const std::string& s = e.seq();
    if (wayland_server() && !printable_ascii(s)) {
      input_text_via_clipboard_server(sim, s);
    } else {
      sim.key_sequence(s);
    }
  }
  for (const auto& key : pressed) sim.key_up(key);
}

void InputService::lock_local_screen() {
  env_.spawn_thread([this] {
    vqz::KeyEvent e;
    e.modifiers = {ControlKey::Meta};
    e.set_chr(108);
    e.mode = vqz::KeyboardMode::Legacy;
    e.down = true;
    apply_key_event(e);
    e.down = false;
    apply_key_event(e);
  });
}

// ---------------------------------------------------------------------------------------------
// Held keys

void InputService::record_pressed_key(HeldKey key, bool down) {
  std::lock_guard lock(held_mutex_);
  if (down) {
    held_[key] = env_.monotonic_now();
  } else {
    held_.erase(key);
  }
}

std::map<HeldKey, std::chrono::steady_clock::time_point> InputService::held_keys() {
  std::lock_guard lock(held_mutex_);
  return held_;
}

void InputService::release_pressed_keys(bool force) {
  const auto copy = held_keys();
  for (const auto& [key, instant] : copy) {
    if (!force) {
      const auto now = env_.monotonic_now();
      if (now < instant || now - instant < KEY_HOLD_TIMEOUT) continue;
    }
    record_pressed_key(key, false);
    if (key.kind == HeldKey::Kind::Button) {
      const auto button = button_of(static_cast<std::int32_t>(key.value));
      if (!button) continue;
      {
        auto [lock, sim] = lock_simulator();
        sim.mouse_up(*button);
      }
      LOG_DEBUG(kInputServiceTarget, "Fixed {} timeout", keyvane::mouse_button_name(*button));
    } else if (key.kind == HeldKey::Kind::Library) {
      std::optional<Key> library_key;
      if (key.value >= KEY_CHAR_BASE) {
        const auto c = key.value - KEY_CHAR_BASE;
        library_key = Key::character(c <= 0xFFFFFFFFu && is_scalar(static_cast<std::uint32_t>(c))
                                         ? static_cast<char32_t>(c)
                                         : U'\0');
      } else {
        library_key = control_key_lookup(static_cast<std::int32_t>(key.value));
      }
      if (!library_key) continue;
      {
        auto [lock, sim] = lock_simulator();
        sim.key_up(*library_key);
      }
      LOG_DEBUG(kInputServiceTarget, "Fixed {} timeout", key_log_name(*library_key));
    } else {
      hook_simulate(static_cast<std::uint32_t>(key.value), false, true);
    }
  }
}

void InputService::fix_key_down_timeout_at_exit() {
  if (exiting_.exchange(true)) return;
  release_pressed_keys(true);
  LOG_INFO(kInputServiceTarget, "fix_key_down_timeout_at_exit");
}

void InputService::release_modifiers() {
  auto [lock, sim] = lock_simulator();
  for (auto name : {Name::Shift, Name::Control, Name::Alt, Name::Meta, Name::RightShift,
                    Name::RightControl, Name::RightAlt, Name::RWin}) {
    const Key key = Key::named(name);
    if (get_modifier_state(sim, key)) sim.key_up(key);
  }
}

void InputService::clear_remapped_keycodes() {
  auto [lock, sim] = lock_simulator();
  if (auto* devices = sim.x11_devices(); devices != nullptr && devices->has_xtest()) {
    devices->clear_remapped_keycodes();
  }
}

}  // namespace libquorvane::server
