#include "libs/xdo_loader/xdo_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "libs/vqz_common/log/log.h"

namespace xdo_loader {
namespace {

constexpr const char* kTarget = "libxdo_sys";

// The address of `name`, a null address without error, or the loader's error text.
struct Symbol {
  void* address = nullptr;
  std::optional<std::string> error;
};

Symbol xdo_symbol_get(void* handle, const char* name) {
  ::dlerror();
  Symbol symbol;
  symbol.address = ::dlsym(handle, name);
  if (symbol.address == nullptr) {
    if (const char* text = ::dlerror()) symbol.error = text;
  }
  return symbol;
}

template <class F>
bool resolve(void* handle, const char* name, F& slot) {
  Symbol symbol = xdo_symbol_get(handle, name);
  slot = reinterpret_cast<F>(symbol.address);
  return !symbol.error.has_value();
}

const XdoLibrary*& process_library() {
  static const XdoLibrary* library = nullptr;
  return library;
}

std::once_flag& load_once() {
  static std::once_flag once;
  return once;
}

}  // namespace

std::unique_ptr<const XdoLibrary> load_first(const std::vector<std::string>& names) {
  void* handle = nullptr;
  std::string opened;
  for (const std::string& name : names) {
    handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle != nullptr) {
      opened = name;
      break;
    }
    ::dlerror();  // the failed attempt's text is dropped
  }
  if (handle == nullptr) {
    LOG_INFO(kTarget, "libxdo-sys libxdo not found, xdo functions will be disabled");
    return nullptr;
  }
  auto library = std::make_unique<XdoLibrary>();
  library->file_name = opened;
  library->handle = handle;
  XdoLibrary& l = *library;
  bool required = resolve(handle, "xdo_new", l.xdo_new) &&
                  resolve(handle, "xdo_free", l.xdo_free) &&
                  resolve(handle, "xdo_send_keysequence_window", l.xdo_send_keysequence_window);
  if (!required) {
    ::dlclose(handle);
    LOG_INFO(kTarget, "libxdo-sys libxdo not found, xdo functions will be disabled");
    return nullptr;
  }
  // Said only once the library is usable: a file without the entry points the program needs
  // counts as no libxdo at all, and one line says so.
  LOG_INFO(kTarget, "libxdo-sys Loaded {}", opened);
  // Optional entry points: a missing one stays null.
  resolve(handle, "xdo_new_with_opened_display", l.xdo_new_with_opened_display);
  resolve(handle, "xdo_send_keysequence_window_down", l.xdo_send_keysequence_window_down);
  resolve(handle, "xdo_send_keysequence_window_up", l.xdo_send_keysequence_window_up);
  resolve(handle, "xdo_enter_text_window", l.xdo_enter_text_window);
  resolve(handle, "xdo_click_window", l.xdo_click_window);
  resolve(handle, "xdo_mouse_down", l.xdo_mouse_down);
  resolve(handle, "xdo_mouse_up", l.xdo_mouse_up);
  resolve(handle, "xdo_move_mouse", l.xdo_move_mouse);
  resolve(handle, "xdo_move_mouse_relative", l.xdo_move_mouse_relative);
  resolve(handle, "xdo_move_mouse_relative_to_window", l.xdo_move_mouse_relative_to_window);
  resolve(handle, "xdo_get_mouse_location", l.xdo_get_mouse_location);
  resolve(handle, "xdo_get_mouse_location2", l.xdo_get_mouse_location2);
  resolve(handle, "xdo_get_active_window", l.xdo_get_active_window);
  resolve(handle, "xdo_get_focused_window", l.xdo_get_focused_window);
  resolve(handle, "xdo_get_focused_window_sane", l.xdo_get_focused_window_sane);
  resolve(handle, "xdo_get_window_location", l.xdo_get_window_location);
  resolve(handle, "xdo_get_window_size", l.xdo_get_window_size);
  resolve(handle, "xdo_get_input_state", l.xdo_get_input_state);
  resolve(handle, "xdo_activate_window", l.xdo_activate_window);
  resolve(handle, "xdo_wait_for_mouse_move_from", l.xdo_wait_for_mouse_move_from);
  resolve(handle, "xdo_wait_for_mouse_move_to", l.xdo_wait_for_mouse_move_to);
  resolve(handle, "xdo_set_window_class", l.xdo_set_window_class);
  resolve(handle, "xdo_search_windows", l.xdo_search_windows);
  return library;  // stays open for the life of the process
}

void xdo_library_load_names(const std::vector<std::string>& names) {
  std::call_once(load_once(), [&] { process_library() = load_first(names).release(); });
}

void xdo_library_load() { xdo_library_load_names(library_names()); }

const XdoLibrary* xdo_library() {
  xdo_library_load();
  return process_library();
}

#define XDO_CALL(entry, zero, ...)                      \
  const XdoLibrary* l = xdo_library();                  \
  if (l == nullptr || l->entry == nullptr) return zero; \
  return l->entry(__VA_ARGS__)

xdo_t* xdo_new(const char* display) { XDO_CALL(xdo_new, nullptr, display); }
xdo_t* xdo_new_with_opened_display(XDisplay* display, const char* name, int close_when_freed) {
  XDO_CALL(xdo_new_with_opened_display, nullptr, display, name, close_when_freed);
}
void xdo_free(xdo_t* xdo) {
  const XdoLibrary* l = xdo_library();
  if (l != nullptr && l->xdo_free != nullptr && xdo != nullptr) l->xdo_free(xdo);
}
int xdo_send_keysequence_window(const xdo_t* xdo, XdoWindow window, const char* keys,
                                XdoDelay delay) {
  XDO_CALL(xdo_send_keysequence_window, 0, xdo, window, keys, delay);
}
int xdo_send_keysequence_window_down(const xdo_t* xdo, XdoWindow window, const char* keys,
                                     XdoDelay delay) {
  XDO_CALL(xdo_send_keysequence_window_down, 0, xdo, window, keys, delay);
}
int xdo_send_keysequence_window_up(const xdo_t* xdo, XdoWindow window, const char* keys,
                                   XdoDelay delay) {
  XDO_CALL(xdo_send_keysequence_window_up, 0, xdo, window, keys, delay);
}
int xdo_enter_text_window(const xdo_t* xdo, XdoWindow window, const char* text, XdoDelay delay) {
  XDO_CALL(xdo_enter_text_window, 0, xdo, window, text, delay);
}
int xdo_click_window(const xdo_t* xdo, XdoWindow window, int button) {
  XDO_CALL(xdo_click_window, 0, xdo, window, button);
}
int xdo_mouse_down(const xdo_t* xdo, XdoWindow window, int button) {
  XDO_CALL(xdo_mouse_down, 0, xdo, window, button);
}
int xdo_mouse_up(const xdo_t* xdo, XdoWindow window, int button) {
  XDO_CALL(xdo_mouse_up, 0, xdo, window, button);
}
int xdo_move_mouse(const xdo_t* xdo, int x, int y, int screen) {
  XDO_CALL(xdo_move_mouse, 0, xdo, x, y, screen);
}
int xdo_move_mouse_relative(const xdo_t* xdo, int x, int y) {
  XDO_CALL(xdo_move_mouse_relative, 0, xdo, x, y);
}
int xdo_move_mouse_relative_to_window(const xdo_t* xdo, XdoWindow window, int x, int y) {
  XDO_CALL(xdo_move_mouse_relative_to_window, 0, xdo, window, x, y);
}
int xdo_get_mouse_location(const xdo_t* xdo, int* x, int* y, int* screen) {
  XDO_CALL(xdo_get_mouse_location, 0, xdo, x, y, screen);
}
int xdo_get_mouse_location2(const xdo_t* xdo, int* x, int* y, int* screen, XdoWindow* window) {
  XDO_CALL(xdo_get_mouse_location2, 0, xdo, x, y, screen, window);
}
int xdo_get_active_window(const xdo_t* xdo, XdoWindow* window) {
  XDO_CALL(xdo_get_active_window, 0, xdo, window);
}
int xdo_get_focused_window(const xdo_t* xdo, XdoWindow* window) {
  XDO_CALL(xdo_get_focused_window, 0, xdo, window);
}
int xdo_get_focused_window_sane(const xdo_t* xdo, XdoWindow* window) {
  XDO_CALL(xdo_get_focused_window_sane, 0, xdo, window);
}
int xdo_get_window_location(const xdo_t* xdo, XdoWindow window, int* x, int* y, void** screen) {
  XDO_CALL(xdo_get_window_location, 0, xdo, window, x, y, screen);
}
int xdo_get_window_size(const xdo_t* xdo, XdoWindow window, unsigned int* width,
                        unsigned int* height) {
  XDO_CALL(xdo_get_window_size, 0, xdo, window, width, height);
}
unsigned int xdo_get_input_state(const xdo_t* xdo) { XDO_CALL(xdo_get_input_state, 0u, xdo); }
int xdo_activate_window(const xdo_t* xdo, XdoWindow window) {
  XDO_CALL(xdo_activate_window, 0, xdo, window);
}
int xdo_wait_for_mouse_move_from(const xdo_t* xdo, int x, int y) {
  XDO_CALL(xdo_wait_for_mouse_move_from, 0, xdo, x, y);
}
int xdo_wait_for_mouse_move_to(const xdo_t* xdo, int x, int y) {
  XDO_CALL(xdo_wait_for_mouse_move_to, 0, xdo, x, y);
}
int xdo_set_window_class(const xdo_t* xdo, XdoWindow window, const char* name,
                         const char* class_name) {
  XDO_CALL(xdo_set_window_class, 0, xdo, window, name, class_name);
}
int xdo_search_windows(const xdo_t* xdo, const xdo_search_t* search, XdoWindow** windows,
                       unsigned int* count) {
  XDO_CALL(xdo_search_windows, 0, xdo, search, windows, count);
}

#undef XDO_CALL

XdoContext::XdoContext(const char* display) : library_(xdo_library()) {
  if (library_ != nullptr) xdo_ = library_->xdo_new(display);
}

XdoContext::~XdoContext() {
  if (xdo_ != nullptr) library_->xdo_free(xdo_);
}

}  // namespace xdo_loader
