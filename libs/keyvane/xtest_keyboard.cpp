#include "libs/keyvane/xtest_keyboard.h"

#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>

namespace keyvane {
namespace {

constexpr std::uint32_t kNoSymbol = 0;

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// The keysym of a character: the code point below 256, else the code point + 0x1000000.
std::uint32_t keysym_of(char32_t c) {
  auto code = static_cast<std::uint32_t>(c);
  return code < 256 ? code : code + 0x1000000;
}

}  // namespace

std::unique_ptr<XTestKeyboard> XTestKeyboard::open(const char* display) {
  std::unique_ptr<XTestKeyboard> kb(new XTestKeyboard());
  kb->connection_ = xcb_connect(display, &kb->screen_);
  if (xcb_connection_has_error(kb->connection_)) return nullptr;
  xcb_connection_t* c = kb->connection_;
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (xtest == nullptr || !xtest->present) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(c);
  kb->min_keycode_ = setup->min_keycode;
  kb->max_keycode_ = setup->max_keycode;
  const int count = kb->max_keycode_ - kb->min_keycode_ + 1;

  Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, kb->min_keycode_, count), nullptr));
  if (!mapping) return nullptr;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int per = mapping->keysyms_per_keycode;
  for (int i = 0; i < count; ++i) {
    bool empty = true;
    for (int j = 0; j < per; ++j) empty = empty && syms[i * per + j] == kNoSymbol;
    if (empty) kb->spare_.push_back(static_cast<std::uint8_t>(kb->min_keycode_ + i));
  }

  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                   nullptr)) {
    return nullptr;
  }
  kb->xkb_ = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                            XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (kb->xkb_ == nullptr) return nullptr;
  kb->device_ = xkb_x11_get_core_keyboard_device_id(c);
  if (kb->device_ < 0) return nullptr;
  xkb_keymap* keymap =
      xkb_x11_keymap_new_from_device(kb->xkb_, c, kb->device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) return nullptr;
  kb->keymap_ = keymap;
  for (int code = kb->min_keycode_; code <= kb->max_keycode_; ++code) {
    const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, code);
    for (xkb_layout_index_t group = 0; group < layouts && group < 4; ++group) {
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, group);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* level_syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap, code, group, level, &level_syms) < 1) {
          continue;
        }
        const char32_t ch = xkb_keysym_to_utf32(level_syms[0]);
        if (ch == 0) continue;
        xkb_mod_mask_t masks[8];
        std::uint32_t mask = 0;
        if (xkb_keymap_key_get_mods_for_level(keymap, code, group, level, masks, 8) > 0) {
          mask = masks[0];
        }
        // The lowest key code and the first level win.
        kb->groups_[group].try_emplace(
            ch, Entry{level_syms[0], mask & 0xFF, static_cast<std::uint8_t>(code)});
      }
    }
  }

  Reply<xcb_get_modifier_mapping_reply_t> modmap(
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  if (!modmap) return nullptr;
  const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(modmap.get());
  const int per_mod = modmap->keycodes_per_modifier;
  for (int m = 0; m < 8; ++m) {
    for (int k = 0; k < per_mod; ++k) {
      if (keys[m * per_mod + k] != 0) kb->modifier_map_[m].push_back(keys[m * per_mod + k]);
    }
  }
  return kb;
}

XTestKeyboard::~XTestKeyboard() {
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
  if (xkb_ != nullptr) xkb_context_unref(xkb_);
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

bool XTestKeyboard::sync() {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return reply != nullptr;
}

bool XTestKeyboard::key(std::uint8_t keycode, bool down) {
  xcb_void_cookie_t cookie =
      xcb_test_fake_input_checked(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                                  XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
  if (error) return false;
  return sync();
}

int XTestKeyboard::active_group() {
  xkb_state* state = xkb_x11_state_new_from_device(keymap_, connection_, device_);
  if (state == nullptr) return 0;
  int group = static_cast<int>(xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
  xkb_state_unref(state);
  return group & 3;
}

std::optional<std::uint8_t> XTestKeyboard::keycode_for_keysym(std::uint32_t keysym, int group) {
  const int count = max_keycode_ - min_keycode_ + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, min_keycode_, count), nullptr));
  if (!mapping) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int per = mapping->keysyms_per_keycode;
  auto at = [&](int code, int column) -> std::uint32_t {
    return column < per ? syms[(code - min_keycode_) * per + column] : kNoSymbol;
  };
  // A binding made earlier and still in place.
  if (auto it = bound_.find(keysym); it != bound_.end() && at(it->second, 0) == keysym) {
    return it->second;
  }
  // A key that already gives the keysym in the active group without modifiers.
  for (int code = min_keycode_; code <= max_keycode_; ++code) {
    if (at(code, 2 * group) == keysym) return static_cast<std::uint8_t>(code);
  }
  // A spare key code that a held character is down on is passed over: bound to another keysym
  // under it, its next press would be taken for a repeat of the held key and lost.
  auto held = [&](std::uint8_t code) {
    return std::any_of(pressed_.begin(), pressed_.end(),
                       [&](const auto& entry) { return entry.second.keycode == code; });
  };
  std::optional<std::uint8_t> chosen;
  for (std::size_t tried = 0; tried < spare_.size() && !chosen; ++tried) {
    const std::uint8_t candidate = spare_[next_spare_ % spare_.size()];
    next_spare_ = (next_spare_ + 1) % spare_.size();
    if (!held(candidate)) chosen = candidate;
  }
  if (!chosen) return std::nullopt;
  const std::uint8_t code = *chosen;
  for (auto it = bound_.begin(); it != bound_.end();) {
    it = it->second == code ? bound_.erase(it) : std::next(it);
  }
  xcb_keysym_t sym = keysym;
  xcb_change_keyboard_mapping(connection_, 1, code, 1, &sym);
  if (!sync()) return std::nullopt;
  bound_[keysym] = code;
  return code;
}

std::vector<std::uint8_t> XTestKeyboard::modifier_keys(std::uint32_t mask) const {
  std::vector<std::uint8_t> keys;
  for (int m = 0; m < 8; ++m) {
    if ((mask >> m & 1u) && !modifier_map_[m].empty()) keys.push_back(modifier_map_[m].front());
  }
  return keys;
}

bool XTestKeyboard::release(const Pressed& p) {
  bool ok = key(p.keycode, false);
  for (auto m = p.modifiers.rbegin(); m != p.modifiers.rend(); ++m) ok = key(*m, false) && ok;
  return ok;
}

bool XTestKeyboard::character(char32_t c, bool down) {
  if (!down) {
    auto it = pressed_.find(c);
    if (it == pressed_.end()) return false;
    Pressed p = it->second;
    pressed_.erase(it);
    return release(p);
  }
  const int group = active_group();
  if (bound_group_ != group) {
    if (bound_group_ >= 0) clear_bindings();
    bound_group_ = group;
  }
  Pressed p;
  if (auto it = groups_[group].find(c); it != groups_[group].end()) {
    p.keycode = it->second.keycode;
    p.modifiers = modifier_keys(it->second.mask);
  } else {
    const std::uint32_t keysym = keysym_of(c);
    if (keysym > 0x110FFFF + 0x1000000 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    auto code = keycode_for_keysym(keysym, group);
    if (!code) return false;
    p.keycode = *code;
  }
  // Pressed again while still down (a repeat), but its key code moved meanwhile (its spare key
  // code went to another character, or the group changed): the old key code is let go first,
  // or it would stay down with nothing left to release it.
  if (auto held = pressed_.find(c); held != pressed_.end() && held->second.keycode != p.keycode) {
    const Pressed old = std::move(held->second);
    pressed_.erase(held);
    release(old);
  }
  for (std::uint8_t m : p.modifiers) {
    if (!key(m, true)) return false;
  }
  if (!key(p.keycode, true)) {
    for (auto m = p.modifiers.rbegin(); m != p.modifiers.rend(); ++m) key(*m, false);
    return false;
  }
  pressed_[c] = std::move(p);
  return true;
}

void XTestKeyboard::clear_bindings() {
  for (const auto& [keysym, code] : bound_) {
    xcb_keysym_t none = kNoSymbol;
    xcb_change_keyboard_mapping(connection_, 1, code, 1, &none);
    sync();
  }
  bound_.clear();
}

}  // namespace keyvane
