// Key events in the three keyboard modes (legacy, map, translate), the lock keys that follow the
// peer, and the modifier helpers that run with the simulator lock held.

#include <linux/input-event-codes.h>

#include <algorithm>
#include <map>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/server/input_service/input_helpers.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::server::input_service {

namespace {

using namespace detail;

constexpr std::int32_t kCtrlAltDel = 100;
constexpr std::int32_t kLockScreen = 101;

// The key codes map mode can press: the X server's run from 8 to 255; on Wayland a raw key is
// an evdev key code plus 8, and there are KEY_CNT evdev key codes.
constexpr std::uint32_t kMinXKeyCode = 8;
constexpr std::uint32_t kMaxX11KeyCode = 255;

// The X key codes of the left and right Shift (the hook's KEY_LEFTSHIFT, KEY_RIGHTSHIFT).
constexpr std::uint32_t kXLeftShift = 50;
constexpr std::uint32_t kXRightShift = 62;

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

void InputService::hook_simulate(std::uint32_t code, bool down, bool raw) {
  if (env_.desktop->simulate_x_key(code, down)) return;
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
      env_.runtime->sleep(std::chrono::milliseconds(10));
      if (sim.get_key_state(key) == wanted) return;
    }
  } else {
    env_.runtime->sleep(std::chrono::milliseconds(50));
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

  if (wayland_server()) {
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
    if (wait) env_.desktop->wait_for_layout_refresh();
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
  // A code no key has is still sent, its failure logged where it fails, but is not recorded:
  // it presses nothing, and thousands of distinct ones would fill the record for every session.
  if (env_.x11_desktop) {
    const bool key = code >= kMinXKeyCode && code <= kMaxX11KeyCode;
    if (key && !record_pressed_key(HeldKey::raw(code), e.down)) return;
    hook_simulate(code, e.down, true);
  } else {
    const auto raw = static_cast<std::uint16_t>(code & 0xFFFF);
    const bool key = raw >= kMinXKeyCode && raw < KEY_CNT + kMinXKeyCode;
    if (key && !record_pressed_key(HeldKey::raw(raw), e.down)) return;
    press_raw_key(raw, e.down);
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
  // A value that is no character types the NUL character, or nothing on the Wayland server's
  // path: it is held as NUL, or not at all. Each recorded as itself, thousands of distinct ones
  // would fill the record for every session with keys that are one key or none.
  const char32_t ch = is_scalar(c) ? static_cast<char32_t>(c) : U'\0';
  const auto held = HeldKey::library(std::uint64_t{ch} + KEY_CHAR_BASE);
  if (wayland_server() && !is_shortcut_modifier_held(sim)) {
    if (!is_scalar(c)) {
      LOG_WARN(kInputServiceTarget, "Ignore invalid unicode scalar in Wayland+uinput path: {}", c);
      return;
    }
    if (printable_ascii_char(c)) {
      if (!record_pressed_key(held, e.down)) return;
      if (e.down) {
        (void)sim.key_down(Key::character(ch));
      } else {
        sim.key_up(Key::character(ch));
      }
    } else if (e.down) {
      // Pasted: the keys of the paste are let go at once and nothing stays down, so nothing is
      // recorded. The release does nothing and leaves the record alone: the same character
      // pressed as a key under a shortcut modifier stays recorded and is let go later.
      input_text_via_clipboard_server(sim, utf8_of(ch));
    }
    return;
  }
  if (!record_pressed_key(held, e.down)) return;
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
      // Each lock takes two threads and the simulator lock: a peer repeating the key faster
      // than they finish would pile up threads until none could be started. While the locks
      // asked for are still being typed, further ones are left out (the screen locks anyway).
      if (begin_screen_lock()) env_.runtime->spawn_thread([this] { type_screen_lock(); });
    } else if (auto key = control_key_lookup(v);
               key || !enum_name(static_cast<ControlKey>(v)).empty()) {
      // A value the table has a row for, or one the schema names (VolumeMute: recorded, though
      // it presses nothing). Any other value presses nothing and is not recorded: thousands of
      // distinct ones from a peer would fill the record and leave every session's new keys up
      // until the six-minute check, and one equal to a character's code plus KEY_CHAR_BASE
      // would on its release drop that character from the record, so the character stayed down.
      if (record_pressed_key(HeldKey::library(static_cast<std::uint64_t>(v)), e.down) && key) {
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

bool InputService::begin_screen_lock() {
  if (pending_screen_locks_.fetch_add(1) < MAX_PENDING_SCREEN_LOCKS) return true;
  pending_screen_locks_.fetch_sub(1);
  return false;
}

void InputService::lock_local_screen() {
  if (begin_screen_lock()) type_screen_lock();
}

void InputService::type_screen_lock() {
  env_.runtime->spawn_thread([this] {
    vqz::KeyEvent e;
    e.modifiers = {ControlKey::Meta};
    e.set_chr(108);
    e.mode = vqz::KeyboardMode::Legacy;
    e.down = true;
    apply_key_event(e);
    e.down = false;
    apply_key_event(e);
    pending_screen_locks_.fetch_sub(1);
  });
}

}  // namespace libquorvane::server::input_service
