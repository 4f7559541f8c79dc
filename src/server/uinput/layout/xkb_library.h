#pragma once

// libxkbcommon, opened at run time once per process on first use. The entry points are those the
// layout table and the keymap readers call.

#include <xkbcommon/xkbcommon.h>

namespace libquorvane::server::uinput::layout {

struct XkbLibrary {
  decltype(&::xkb_context_new) context_new;
  decltype(&::xkb_context_unref) context_unref;
  decltype(&::xkb_keymap_new_from_names) keymap_new_from_names;
  decltype(&::xkb_keymap_new_from_string) keymap_new_from_string;
  decltype(&::xkb_keymap_unref) keymap_unref;
  decltype(&::xkb_keymap_num_layouts) keymap_num_layouts;
  decltype(&::xkb_keymap_min_keycode) keymap_min_keycode;
  decltype(&::xkb_keymap_max_keycode) keymap_max_keycode;
  decltype(&::xkb_keymap_get_as_string) keymap_get_as_string;
  decltype(&::xkb_state_new) state_new;
  decltype(&::xkb_state_unref) state_unref;
  decltype(&::xkb_state_update_mask) state_update_mask;
  decltype(&::xkb_state_update_key) state_update_key;
  decltype(&::xkb_state_key_get_one_sym) state_key_get_one_sym;
  decltype(&::xkb_state_serialize_mods) state_serialize_mods;
  decltype(&::xkb_state_serialize_layout) state_serialize_layout;
  decltype(&::xkb_keysym_to_utf32) keysym_to_utf32;
};

// The loaded library; null when "libxkbcommon.so.0" or one of its entry points is missing.
const XkbLibrary* xkb_library();

}  // namespace libquorvane::server::uinput::layout
