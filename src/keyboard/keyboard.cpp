#include "src/keyboard/keyboard.h"

#include <fmt/format.h>

#include <cctype>
#include <thread>

#include "libs/base/utf8_text.h"
#include "libs/keyvane/keyvane.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::keyboard {
namespace {

constexpr std::string_view kTarget = "libquorvane::keyboard";
constexpr std::string_view kClientTarget = "libquorvane::keyboard::client";

using keyvane::Key;
using vqz::ControlKey;
using namespace keys;

constexpr std::array<std::uint16_t, 8> kModifierKeys = {KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_LEFTCTRL,
                                                        KEY_RIGHTCTRL, KEY_LEFTALT,    KEY_RIGHTALT,
                                                        KEY_LEFTMETA,  KEY_RIGHTMETA};

struct ControlRow {
  std::uint16_t key;
  ControlKey control;
};

// The legacy mode's control keys.
constexpr std::array<ControlRow, 55> kLegacyControlKeys = {{
    {KEY_LEFTALT, ControlKey::Alt},
    {KEY_RIGHTALT, ControlKey::RAlt},
    {KEY_BACKSPACE, ControlKey::Backspace},
    {KEY_LEFTCTRL, ControlKey::Control},
    {KEY_RIGHTCTRL, ControlKey::RControl},
    {KEY_DOWN, ControlKey::DownArrow},
    {KEY_END, ControlKey::End},
    {KEY_ESC, ControlKey::Escape},
    {KEY_F1, ControlKey::F1},
    {KEY_F1 + 1, ControlKey::F2},
    {KEY_F1 + 2, ControlKey::F3},
    {KEY_F1 + 3, ControlKey::F4},
    {KEY_F1 + 4, ControlKey::F5},
    {KEY_F1 + 5, ControlKey::F6},
    {KEY_F1 + 6, ControlKey::F7},
    {KEY_F1 + 7, ControlKey::F8},
    {KEY_F1 + 8, ControlKey::F9},
    {KEY_F10, ControlKey::F10},
    {KEY_F11, ControlKey::F11},
    {KEY_F12, ControlKey::F12},
    {KEY_HOME, ControlKey::Home},
    {KEY_LEFT, ControlKey::LeftArrow},
    {KEY_LEFTMETA, ControlKey::Meta},
    {KEY_RIGHTMETA, ControlKey::RWin},
    {KEY_PAGEDOWN, ControlKey::PageDown},
    {KEY_PAGEUP, ControlKey::PageUp},
    {KEY_ENTER, ControlKey::Return},
    {KEY_RIGHT, ControlKey::RightArrow},
    {KEY_LEFTSHIFT, ControlKey::Shift},
    {KEY_RIGHTSHIFT, ControlKey::RShift},
    {KEY_SPACE, ControlKey::Space},
    {KEY_TAB, ControlKey::Tab},
    {KEY_UP, ControlKey::UpArrow},
    {KEY_SYSRQ, ControlKey::Snapshot},
    {KEY_PAUSE, ControlKey::Pause},
    {KEY_INSERT, ControlKey::Insert},
    {KEY_KPENTER, ControlKey::NumpadEnter},
    {KEY_KPMINUS, ControlKey::Subtract},
    {KEY_KPPLUS, ControlKey::Add},
    {KEY_KPASTERISK, ControlKey::Multiply},
    {KEY_KPSLASH, ControlKey::Divide},
    {KEY_KPDOT, ControlKey::Decimal},
    {KEY_KP0, ControlKey::Numpad0},
    {KEY_KP1, ControlKey::Numpad1},
    {KEY_KP2, ControlKey::Numpad2},
    {KEY_KP3, ControlKey::Numpad3},
    {KEY_KP4, ControlKey::Numpad4},
    {KEY_KP5, ControlKey::Numpad5},
    {KEY_KP6, ControlKey::Numpad6},
    {KEY_KP7, ControlKey::Numpad7},
    {KEY_KP8, ControlKey::Numpad8},
    {KEY_KP9, ControlKey::Numpad9},
    {KEY_COMPOSE, ControlKey::Apps},
    {KEY_HANGEUL, ControlKey::Hangul},
    {KEY_HANJA, ControlKey::Hanja},
}};

std::optional<ControlKey> legacy_control_key(const HookKey& key) {
  if (key.kind != HookKey::Kind::Named) return std::nullopt;
  for (const auto& row : kLegacyControlKeys) {
    if (row.key == key.code) return row.control;
  }
  return std::nullopt;
}

// The unshifted US character of a key position.
std::optional<char32_t> us_character(const HookKey& key) {
  if (key.kind != HookKey::Kind::Named) return std::nullopt;
  static constexpr std::string_view kRowDigits = "1234567890";
  static constexpr std::string_view kTop = "qwertyuiop[]";
  static constexpr std::string_view kHome = "asdfghjkl;'";
  static constexpr std::string_view kBottom = "zxcvbnm,./";
  const auto c = key.code;
  if (c >= KEY_1 && c <= KEY_0) return kRowDigits[c - KEY_1];
  if (c >= KEY_Q && c <= KEY_RIGHTBRACE) return kTop[c - KEY_Q];
  if (c >= KEY_A && c <= KEY_APOSTROPHE) return kHome[c - KEY_A];
  if (c >= KEY_Z && c <= KEY_SLASH) return kBottom[c - KEY_Z];
  switch (c) {
    case KEY_GRAVE:
      return U'`';
    case KEY_MINUS:
      return U'-';
    case KEY_EQUAL:
      return U'=';
    case KEY_BACKSLASH:
      return U'\\';
    default:
      return std::nullopt;
  }
}

// The first character of UTF-8 text of one or two bytes; none for other text.
std::optional<char32_t> short_text_character(const HookEvent& event) {
  if (!event.text || !event.text->text) return std::nullopt;
  const std::string& text = *event.text->text;
  if (text.empty() || text.size() > 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[0]);
  char32_t c = 0;
  if (b0 < 0x80) {
    c = b0;
  } else if (text.size() == 2 && (b0 & 0xE0) == 0xC0 &&
             (static_cast<unsigned char>(text[1]) & 0xC0) == 0x80) {
    c = static_cast<char32_t>(((b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[1]) & 0x3F));
    if (c < 0x80) return std::nullopt;  // an overlong form is no character
  } else {
    return std::nullopt;
  }
  if (c == 0) return std::nullopt;
  return c;
}

std::uint32_t pressed_key_id(const HookKey& key) {
  return (static_cast<std::uint32_t>(key.kind) << 16) | key.code;
}

std::string hex_of(std::uint64_t high, std::uint64_t low) {
  if (high == 0) return fmt::format("0x{:x}", low);
  return fmt::format("0x{:x}{:016x}", high, low);
}

std::string owner_or_none(const std::optional<GrabOwner>& owner) {
  return owner ? grab_owner_text(*owner) : std::string("none");
}

}  // namespace

std::string grab_owner_text(const GrabOwner& owner) { return hex_of(owner.high, owner.low); }

std::string normalized_platform(std::string_view platform) {
  std::string out;
  out.reserve(platform.size());
  for (unsigned char c : platform) {
    if (std::isspace(c)) continue;
    out.push_back(base::ascii_lower(static_cast<char>(c)));
  }
  return out;
}

vqz::KeyEvent lock_screen_key_event() {
  vqz::KeyEvent event;
  event.set_control_key(ControlKey::LockScreen);
  event.down = true;
  event.mode = vqz::KeyboardMode::Legacy;
  return event;
}

vqz::KeyEvent ctrl_alt_del_key_event(std::string_view platform) {
  vqz::KeyEvent event;
  if (platform == "Windows") {
    event.set_control_key(ControlKey::CtrlAltDel);
    event.down = true;
  } else {
    event.set_control_key(ControlKey::Delete);
    event.modifiers = {ControlKey::Alt, ControlKey::Control};
    event.press = true;
  }
  event.mode = vqz::KeyboardMode::Legacy;
  return event;
}

const std::unordered_map<std::string, KeyNameValue>& key_name_map() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, KeyNameValue>();
    for (char c = 'A'; c <= 'Z'; ++c) {
      m->emplace(fmt::format("VK_{}", c), static_cast<char32_t>(c - 'A' + 'a'));
    }
    for (char c = '0'; c <= '9'; ++c) m->emplace(fmt::format("VK_{}", c), static_cast<char32_t>(c));
    const std::pair<const char*, char32_t> chars[] = {
        {"VK_COMMA", U','},      {"VK_SLASH", U'/'},    {"VK_SEMICOLON", U';'},
        {"VK_QUOTE", U'\''},     {"VK_LBRACKET", U'['}, {"VK_RBRACKET", U']'},
        {"VK_BACKSLASH", U'\\'}, {"VK_MINUS", U'-'},    {"VK_PLUS", U'='}};
    for (const auto& [name, c] : chars) m->emplace(name, c);
    const std::pair<const char*, ControlKey> controls[] = {{"VK_DIVIDE", ControlKey::Divide},
                                                           {"VK_MULTIPLY", ControlKey::Multiply},
                                                           {"VK_SUBTRACT", ControlKey::Subtract},
                                                           {"VK_ADD", ControlKey::Add},
                                                           {"VK_DECIMAL", ControlKey::Decimal},
                                                           {"VK_F1", ControlKey::F1},
                                                           {"VK_F2", ControlKey::F2},
                                                           {"VK_F3", ControlKey::F3},
                                                           {"VK_F4", ControlKey::F4},
                                                           {"VK_F5", ControlKey::F5},
                                                           {"VK_F6", ControlKey::F6},
                                                           {"VK_F7", ControlKey::F7},
                                                           {"VK_F8", ControlKey::F8},
                                                           {"VK_F9", ControlKey::F9},
                                                           {"VK_F10", ControlKey::F10},
                                                           {"VK_F11", ControlKey::F11},
                                                           {"VK_F12", ControlKey::F12},
                                                           {"VK_ENTER", ControlKey::Return},
                                                           {"VK_CANCEL", ControlKey::Cancel},
                                                           {"VK_BACK", ControlKey::Backspace},
                                                           {"VK_TAB", ControlKey::Tab},
                                                           {"VK_CLEAR", ControlKey::Clear},
                                                           {"VK_RETURN", ControlKey::Return},
                                                           {"VK_SHIFT", ControlKey::Shift},
                                                           {"VK_CONTROL", ControlKey::Control},
                                                           {"VK_MENU", ControlKey::Alt},
                                                           {"VK_PAUSE", ControlKey::Pause},
                                                           {"VK_CAPITAL", ControlKey::CapsLock},
                                                           {"VK_KANA", ControlKey::Kana},
                                                           {"VK_HANGUL", ControlKey::Hangul},
                                                           {"VK_JUNJA", ControlKey::Junja},
                                                           {"VK_FINAL", ControlKey::Final},
                                                           {"VK_HANJA", ControlKey::Hanja},
                                                           {"VK_KANJI", ControlKey::Kanji},
                                                           {"VK_ESCAPE", ControlKey::Escape},
                                                           {"VK_CONVERT", ControlKey::Convert},
                                                           {"VK_SPACE", ControlKey::Space},
                                                           {"VK_PRIOR", ControlKey::PageUp},
                                                           {"VK_NEXT", ControlKey::PageDown},
                                                           {"VK_END", ControlKey::End},
                                                           {"VK_HOME", ControlKey::Home},
                                                           {"VK_LEFT", ControlKey::LeftArrow},
                                                           {"VK_UP", ControlKey::UpArrow},
                                                           {"VK_RIGHT", ControlKey::RightArrow},
                                                           {"VK_DOWN", ControlKey::DownArrow},
                                                           {"VK_SELECT", ControlKey::Select},
                                                           {"VK_PRINT", ControlKey::Print},
                                                           {"VK_EXECUTE", ControlKey::Execute},
                                                           {"VK_SNAPSHOT", ControlKey::Snapshot},
                                                           {"VK_SCROLL", ControlKey::Scroll},
                                                           {"VK_INSERT", ControlKey::Insert},
                                                           {"VK_DELETE", ControlKey::Delete},
                                                           {"VK_HELP", ControlKey::Help},
                                                           {"VK_SLEEP", ControlKey::Sleep},
                                                           {"VK_SEPARATOR", ControlKey::Separator},
                                                           {"VK_NUMPAD0", ControlKey::Numpad0},
                                                           {"VK_NUMPAD1", ControlKey::Numpad1},
                                                           {"VK_NUMPAD2", ControlKey::Numpad2},
                                                           {"VK_NUMPAD3", ControlKey::Numpad3},
                                                           {"VK_NUMPAD4", ControlKey::Numpad4},
                                                           {"VK_NUMPAD5", ControlKey::Numpad5},
                                                           {"VK_NUMPAD6", ControlKey::Numpad6},
                                                           {"VK_NUMPAD7", ControlKey::Numpad7},
                                                           {"VK_NUMPAD8", ControlKey::Numpad8},
                                                           {"VK_NUMPAD9", ControlKey::Numpad9},
                                                           {"Apps", ControlKey::Apps},
                                                           {"Meta", ControlKey::Meta},
                                                           {"RAlt", ControlKey::RAlt},
                                                           {"RWin", ControlKey::RWin},
                                                           {"RControl", ControlKey::RControl},
                                                           {"RShift", ControlKey::RShift},
                                                           {"CTRL_ALT_DEL", ControlKey::CtrlAltDel},
                                                           {"LOCK_SCREEN", ControlKey::LockScreen}};
    for (const auto& [name, key] : controls) m->emplace(name, key);
    return m;
  }();
  return *map;
}

Keyboard::Keyboard(KeyboardDeps deps) : deps_(std::move(deps)) {
  for (std::size_t i = 0; i < kModifierKeys.size(); ++i)
    modifier_key_states_[i] = {kModifierKeys[i], false};
  if (!deps_.clock) deps_.clock = &base::system_clock();
  if (!deps_.run_after) {
    deps_.run_after = [](std::chrono::milliseconds delay, std::function<void()> task) {
      // sleep_for resumes after a signal with the time that remains.
      std::thread([delay, task = std::move(task)] {
        std::this_thread::sleep_for(delay);
        task();
      }).detach();
    };
  }
}

Keyboard::~Keyboard() {
  std::lock_guard lock(lifetime_->mutex);
  lifetime_->alive = false;
}

bool Keyboard::local_state(Key::Name name) { return deps_.key_state && deps_.key_state(name); }

void Keyboard::set_current_session(std::shared_ptr<KeyboardSession> session) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
}

void Keyboard::clear_current_session(const KeyboardSession* session) {
  std::lock_guard lock(session_mutex_);
  if (session_.get() == session) session_.reset();
}

std::shared_ptr<KeyboardSession> Keyboard::current_session() {
  std::lock_guard lock(session_mutex_);
  return session_;
}

std::string Keyboard::peer_platform_raw() {
  std::lock_guard lock(session_mutex_);
  return session_ ? session_->peer_platform() : std::string("Windows");
}

std::array<bool, 4> Keyboard::merge_modifier_states(bool alt, bool ctrl, bool shift, bool command) {
  std::lock_guard lock(modifiers_mutex_);
  auto held = [&](std::uint16_t a, std::uint16_t b) {
    bool any = false;
    for (const auto& [key, pressed] : modifier_key_states_) {
      if ((key == a || key == b) && pressed) any = true;
    }
    return any;
  };
  return {alt || held(KEY_LEFTALT, KEY_RIGHTALT), ctrl || held(KEY_LEFTCTRL, KEY_RIGHTCTRL),
          shift || held(KEY_LEFTSHIFT, KEY_RIGHTSHIFT),
          command || held(KEY_LEFTMETA, KEY_RIGHTMETA)};
}

void Keyboard::add_modifiers(vqz::KeyEvent& event, bool alt, bool ctrl, bool shift, bool command) {
  const bool control = event.has_control_key();
  const ControlKey key = control ? event.control_key() : ControlKey::Unknown;
  auto is = [&](ControlKey a, ControlKey b) { return control && (key == a || key == b); };
  if (alt && !is(ControlKey::Alt, ControlKey::RAlt)) event.modifiers.push_back(ControlKey::Alt);
  if (shift && !is(ControlKey::Shift, ControlKey::RShift))
    event.modifiers.push_back(ControlKey::Shift);
  if (ctrl && !is(ControlKey::Control, ControlKey::RControl)) {
    event.modifiers.push_back(ControlKey::Control);
  }
  if (command && !is(ControlKey::Meta, ControlKey::RWin))
    event.modifiers.push_back(ControlKey::Meta);
}

void Keyboard::send_key_event(const vqz::KeyEvent& event) {
  std::lock_guard lock(session_mutex_);
  if (session_) session_->send_key_event(event);
}

PeerKeyContext Keyboard::peer_context() {
  PeerKeyContext context;
  context.held_modifiers = [this] {
    const auto [alt, ctrl, shift, command] = merge_modifier_states(false, false, false, false);
    vqz::KeyEvent pause;
    pause.set_control_key(ControlKey::Pause);
    add_modifiers(pause, alt, ctrl, shift, command);
    return pause.modifiers;
  };
  context.kb_layout_type = deps_.kb_layout_type;
  return context;
}

std::optional<HookEvent> Keyboard::grab_key_event(const HookEvent& event) {
  if (!event.is_key()) return event;
  if (event.key.kind == HookKey::Kind::Unknown) {
    LOG_ERROR(kTarget, "Keyboard hook reported an unknown key, key code {}", event.key.code);
    return std::nullopt;
  }
  std::string mode;
  {
    std::lock_guard lock(session_mutex_);
    mode = session_ ? session_->keyboard_mode() : std::string("legacy");
  }
  process_event(mode, event);
  return std::nullopt;
}

void Keyboard::process_event(std::string_view mode_name, const HookEvent& event) {
  if (!event.is_key()) return;
  vqz::KeyboardMode mode = mode_name == "legacy"      ? vqz::KeyboardMode::Legacy
                           : mode_name == "translate" ? vqz::KeyboardMode::Translate
                                                      : vqz::KeyboardMode::Map;
  const bool press = event.is_press();
  {
    std::lock_guard lock(modifiers_mutex_);
    for (auto& [key, pressed] : modifier_key_states_) {
      if (!event.key.is(key)) continue;
      if (press && pressed) return;  // auto-repeat of a held modifier
      pressed = press;
    }
  }
  const std::string platform = normalized_platform(peer_platform_raw());
  {
    std::lock_guard lock(pressed_mutex_);
    if (press) {
      pressed_keys_.insert_or_assign(pressed_key_id(event.key), PressedKey{event, mode});
    } else if (auto it = pressed_keys_.find(pressed_key_id(event.key)); it != pressed_keys_.end()) {
      // The release undoes the press the peer got, even when the mode changed in between.
      mode = it->second.mode;
      pressed_keys_.erase(it);
    }
  }
  std::vector<vqz::KeyEvent> events;
  switch (mode) {
    case vqz::KeyboardMode::Legacy:
      events = legacy_events(event);
      break;
    case vqz::KeyboardMode::Translate:
      events = translate_events(platform, event);
      break;
    default:
      events = map_events(platform, event, vqz::KeyboardMode::Map);
      break;
  }
  if (is_numpad_key(event.key) && local_state(Key::Name::NumLock)) {
    for (auto& e : events) e.modifiers.push_back(ControlKey::NumLock);
  }
  if (mode != vqz::KeyboardMode::Translate && is_letter_block_key(event.key) &&
      local_state(Key::Name::CapsLock)) {
    for (auto& e : events) e.modifiers.push_back(ControlKey::CapsLock);
  }
  for (const auto& e : events) send_key_event(e);
}

std::vector<vqz::KeyEvent> Keyboard::legacy_events(const HookEvent& event) {
  const bool windows = peer_platform_raw() == "Windows";
  HookKey key = event.key;
  vqz::KeyEvent out;
  out.down = event.is_press();
  out.mode = vqz::KeyboardMode::Legacy;
  if (windows && !local_state(Key::Name::NumLock)) {
    static constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 10> kNavigation = {{
        {KEY_KPDOT, KEY_DELETE},
        {KEY_KP0, KEY_INSERT},
        {KEY_KP1, KEY_END},
        {KEY_KP2, KEY_DOWN},
        {KEY_KP3, KEY_PAGEDOWN},
        {KEY_KP4, KEY_LEFT},
        {KEY_KP6, KEY_RIGHT},
        {KEY_KP7, KEY_HOME},
        {KEY_KP8, KEY_UP},
        {KEY_KP9, KEY_PAGEUP},
    }};
    for (const auto& [pad, navigation] : kNavigation) {
      if (key.is(pad)) key = HookKey::named(navigation);
    }
  }
  const bool alt = local_state(Key::Name::Alt);
  const bool ctrl = local_state(Key::Name::Control) || local_state(Key::Name::RightControl);
  const bool shift = local_state(Key::Name::Shift) || local_state(Key::Name::RightShift);
  const bool command = local_state(Key::Name::Meta);
  auto with_modifiers = [&](vqz::KeyEvent e) {
    const auto [a, c, s, m] = merge_modifier_states(alt, ctrl, shift, command);
    add_modifiers(e, a, c, s, m);
    return std::vector<vqz::KeyEvent>{std::move(e)};
  };
  if (windows && !local_state(Key::Name::NumLock) && event.key.is(KEY_KP5)) {
    out.set_control_key(ControlKey::Clear);
    return with_modifiers(std::move(out));
  }
  if (key.is(KEY_DELETE)) {
    if (windows && ctrl && alt) {
      send_key_event(ctrl_alt_del_key_event("Windows"));
      return {};
    }
    out.set_control_key(ControlKey::Delete);
    return with_modifiers(std::move(out));
  }
  if (key.is(KEY_CAPSLOCK) || key.is(KEY_SCROLLLOCK) || key.is(KEY_NUMLOCK)) return {};
  if (auto control = legacy_control_key(key)) {
    out.set_control_key(*control);
    return with_modifiers(std::move(out));
  }
  std::optional<char32_t> c = short_text_character(event);
  if (c) {
    if (*c == 0xB7) {
      c = U'`';
    } else if (*c == U'l' && windows && command) {
      send_key_event(lock_screen_key_event());
      return {};
    }
  } else {
    c = us_character(key);
    if (c && key.is(KEY_L) && windows && command) {
      send_key_event(lock_screen_key_event());
      return {};
    }
    if (!c) {
      LOG_ERROR(kTarget, "Unknown key {}", hook_key_name(key));
      return {};
    }
  }
  out.set_chr(static_cast<std::uint32_t>(*c));
  return with_modifiers(std::move(out));
}

std::vector<vqz::KeyEvent> Keyboard::map_events(std::string_view platform, const HookEvent& event,
                                                vqz::KeyboardMode mode) {
  vqz::KeyEvent key_template;
  key_template.mode = mode;
  return map_key_event_to_peer(platform, event, std::move(key_template), peer_context());
}

std::vector<vqz::KeyEvent> Keyboard::translate_events(std::string_view platform,
                                                      const HookEvent& event) {
  if (auto pause = windows_pause_event(platform, event.type, event.key, peer_context())) {
    return {std::move(*pause)};
  }
  if (event.text && event.text->text && event.text->dead) return {};
  if (is_numpad_key(event.key)) return map_events(platform, event, vqz::KeyboardMode::Translate);
  if (event.platform_code == kIsoLevel3ShiftKeysym) return {};
  if (event.is_press() && event.text && event.text->text && !event.text->text->empty()) {
    vqz::KeyEvent key_template;
    key_template.mode = vqz::KeyboardMode::Translate;
    std::vector<vqz::KeyEvent> events;
    push_text_event(event.text, key_template, events);
    return events;
  }
  return map_events(platform, event, vqz::KeyboardMode::Translate);
}

Keyboard::PressedKeys Keyboard::take_pressed_keys() {
  std::lock_guard lock(pressed_mutex_);
  PressedKeys taken;
  taken.swap(pressed_keys_);
  return taken;
}

void Keyboard::send_grab(GrabCommand command) {
  if (deps_.hook) deps_.hook->send_grab_command(command);
}

void Keyboard::client_keyboard_grab(GrabRequest request, std::string_view mode_name,
                                    GrabOwner owner) {
  const std::string id = grab_owner_text(owner);
  if (request == GrabRequest::Run) {
    std::optional<GrabOwner> previous;
    {
      std::lock_guard lock(ownership_mutex_);
      if (ownership_.owner == owner) {
        ownership_.last_run = deps_.clock->now();
        ownership_.release_pending = false;
        LOG_DEBUG(kClientTarget, "[grab] Run({}): already owner, refresh debounce", id);
        return;
      }
      previous = ownership_.owner;
      LOG_DEBUG(kClientTarget, "[grab] Run({}): prev_owner={}, mode={}", id,
                owner_or_none(previous), mode_name);
      ownership_.owner = owner;
      ownership_.last_run = deps_.clock->now();
      ownership_.release_pending = false;
    }
    std::lock_guard switch_lock(grab_switch_mutex_);
    bool still_owner = false;
    {
      std::lock_guard lock(ownership_mutex_);
      still_owner = ownership_.owner == owner;
    }
    if (!still_owner) return;
    if (previous) {
      LOG_DEBUG(kClientTarget, "[grab] handoff: disable_grab before re-grab");
      send_grab(GrabCommand::Disable);
    }
    send_grab(GrabCommand::Enable);
    return;
  }

  PressedKeys taken;
  {
    std::unique_lock lock(ownership_mutex_);
    if (ownership_.owner != owner) {
      LOG_DEBUG(kClientTarget, "[grab] Wait({}): ignored, owner={}", id,
                owner_or_none(ownership_.owner));
      return;
    }
    std::int64_t elapsed = 0;
    if (ownership_.last_run) {
      const auto since = deps_.clock->now() - *ownership_.last_run;
      elapsed = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    if (!ownership_.last_run || elapsed >= kGrabDebounce.count()) {
      LOG_DEBUG(kClientTarget, "[grab] Wait({}): releasing grab", id);
      ownership_.owner.reset();
      ownership_.last_run.reset();
      ownership_.release_pending = false;
      taken = take_pressed_keys();
    } else if (ownership_.release_pending) {
      LOG_DEBUG(kClientTarget, "[grab] Wait({}): debounced, deferred release already pending", id);
      return;
    } else {
      LOG_DEBUG(kClientTarget,
                "[grab] Wait({}): debounced ({}ms < {}ms), scheduling deferred release", id,
                elapsed, kGrabDebounce.count());
      ownership_.release_pending = true;
      const auto last_run = *ownership_.last_run;
      lock.unlock();
      deps_.run_after(kDeferredRelease - std::chrono::milliseconds(elapsed),
                      [this, lifetime = lifetime_, owner, last_run] {
                        std::lock_guard alive(lifetime->mutex);
                        if (lifetime->alive) deferred_grab_release(owner, last_run);
                      });
      return;
    }
  }
  release_grab_if_unowned();
  release_taken_keys(taken);
}

void Keyboard::deferred_grab_release(GrabOwner owner,
                                     std::chrono::steady_clock::time_point last_run) {
  PressedKeys taken;
  {
    std::lock_guard lock(ownership_mutex_);
    if (ownership_.owner != owner || ownership_.last_run != last_run) {
      LOG_DEBUG(kClientTarget, "[grab] Wait({}): deferred release cancelled (grab refreshed)",
                grab_owner_text(owner));
      return;
    }
    taken = take_pressed_keys();
    ownership_.release_pending = false;
    LOG_DEBUG(kClientTarget, "[grab] Wait({}): deferred release", grab_owner_text(owner));
    ownership_.owner.reset();
    ownership_.last_run.reset();
  }
  release_grab_if_unowned();
  release_taken_keys(taken);
}

void Keyboard::release_grab_if_unowned() {
  std::lock_guard switch_lock(grab_switch_mutex_);
  bool unowned = false;
  {
    std::lock_guard lock(ownership_mutex_);
    unowned = !ownership_.owner && !ownership_.last_run;
  }
  if (unowned) send_grab(GrabCommand::Disable);
}

void Keyboard::release_taken_keys(const PressedKeys& taken) {
  for (const auto& [id, held] : taken) {
    // Each key goes back up in the mode its press was sent in.
    const std::string_view held_mode = keyboard_mode_name(held.mode);
    const HookEvent& press = held.press;
    HookEvent release = press;
    release.type = HookEventType::KeyRelease;
    process_event(held_mode, release);
    if (press.key.is(KEY_LEFTALT) || press.key.is(KEY_RIGHTALT)) {
      HookEvent again = press;
      again.type = HookEventType::KeyPress;
      process_event(held_mode, again);
      process_event(held_mode, release);
    }
  }
}

bool Keyboard::modifier_pressed(std::uint16_t linux_code) {
  std::lock_guard lock(modifiers_mutex_);
  for (const auto& [key, pressed] : modifier_key_states_) {
    if (key == linux_code) return pressed;
  }
  return false;
}

std::size_t Keyboard::pressed_key_count() {
  std::lock_guard lock(pressed_mutex_);
  return pressed_keys_.size();
}

std::optional<GrabOwner> Keyboard::grab_owner() {
  std::lock_guard lock(ownership_mutex_);
  return ownership_.owner;
}

bool Keyboard::release_pending() {
  std::lock_guard lock(ownership_mutex_);
  return ownership_.release_pending;
}

void GrabHookSlot::set(std::shared_ptr<GrabHook> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void GrabHookSlot::send_grab_command(GrabCommand command) {
  std::shared_ptr<GrabHook> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook->send_grab_command(command);
}

ClientKeyState::ClientKeyState() = default;
ClientKeyState::~ClientKeyState() = default;

bool ClientKeyState::operator()(Key::Name name) {
  std::lock_guard lock(mutex_);
  if (!simulator_) simulator_ = std::make_unique<keyvane::Keyvane>();
  return simulator_->get_key_state(Key::named(name));
}

SessionKeyboardGuard::SessionKeyboardGuard(Keyboard& keyboard,
                                           std::shared_ptr<KeyboardSession> session,
                                           std::uint64_t session_id)
    : keyboard_(keyboard), session_(std::move(session)), session_id_(session_id) {}

SessionKeyboardGuard::~SessionKeyboardGuard() {
  const std::string mode = session_ ? session_->keyboard_mode() : std::string("legacy");
  keyboard_.client_keyboard_grab(GrabRequest::Wait, mode, GrabOwner::of_session(session_id_));
  keyboard_.clear_current_session(session_.get());
}

}  // namespace libquorvane::keyboard
