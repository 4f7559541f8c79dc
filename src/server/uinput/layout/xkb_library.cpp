#include "src/server/uinput/layout/xkb_library.h"

#include <dlfcn.h>

namespace libquorvane::server::uinput::layout {
namespace {

template <class F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

const XkbLibrary* load() {
  void* handle = dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  static XkbLibrary lib;
  const bool ok = resolve(handle, "xkb_context_new", lib.context_new) &&
                  resolve(handle, "xkb_context_unref", lib.context_unref) &&
                  resolve(handle, "xkb_keymap_new_from_names", lib.keymap_new_from_names) &&
                  resolve(handle, "xkb_keymap_new_from_string", lib.keymap_new_from_string) &&
                  resolve(handle, "xkb_keymap_unref", lib.keymap_unref) &&
                  resolve(handle, "xkb_keymap_num_layouts", lib.keymap_num_layouts) &&
                  resolve(handle, "xkb_keymap_min_keycode", lib.keymap_min_keycode) &&
                  resolve(handle, "xkb_keymap_max_keycode", lib.keymap_max_keycode) &&
                  resolve(handle, "xkb_keymap_get_as_string", lib.keymap_get_as_string) &&
                  resolve(handle, "xkb_state_new", lib.state_new) &&
                  resolve(handle, "xkb_state_unref", lib.state_unref) &&
                  resolve(handle, "xkb_state_update_mask", lib.state_update_mask) &&
                  resolve(handle, "xkb_state_update_key", lib.state_update_key) &&
                  resolve(handle, "xkb_state_key_get_one_sym", lib.state_key_get_one_sym) &&
                  resolve(handle, "xkb_state_serialize_mods", lib.state_serialize_mods) &&
                  resolve(handle, "xkb_state_serialize_layout", lib.state_serialize_layout) &&
                  resolve(handle, "xkb_keysym_to_utf32", lib.keysym_to_utf32);
  if (!ok) {
    dlclose(handle);
    return nullptr;
  }
  return &lib;  // the handle stays open for the process
}

}  // namespace

const XkbLibrary* xkb_library() {
  static const XkbLibrary* lib = load();
  return lib;
}

}  // namespace libquorvane::server::uinput::layout
