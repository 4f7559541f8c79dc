#pragma once

// libxdo, loaded at run time on first use, so the program runs where it is not installed. The
// functions below carry libxdo's names and arguments; each makes sure the library was loaded and
// calls it when it and the entry point are present, and otherwise does nothing and returns a zero
// result (a null context, 0), leaving output arguments as the caller set them.

#include <memory>
#include <string>
#include <vector>

namespace xdo_loader {

// libxdo's and Xlib's own types, opaque here.
struct xdo_t;
struct xdo_search_t;
struct XDisplay;
using XdoWindow = unsigned long;
using XdoDelay = unsigned int;  // microseconds (useconds_t)

// The process-wide table: the opened library and one entry point per function, null when it
// was not resolved. The first three are required.
struct XdoLibrary {
  std::string file_name;  // the name it was loaded by
  void* handle = nullptr;
  xdo_t* (*xdo_new)(const char* display) = nullptr;
  void (*xdo_free)(xdo_t* xdo) = nullptr;
  int (*xdo_send_keysequence_window)(const xdo_t*, XdoWindow, const char*, XdoDelay) = nullptr;
  xdo_t* (*xdo_new_with_opened_display)(XDisplay*, const char*, int) = nullptr;
  int (*xdo_send_keysequence_window_down)(const xdo_t*, XdoWindow, const char*, XdoDelay) = nullptr;
  int (*xdo_send_keysequence_window_up)(const xdo_t*, XdoWindow, const char*, XdoDelay) = nullptr;
  int (*xdo_enter_text_window)(const xdo_t*, XdoWindow, const char*, XdoDelay) = nullptr;
  int (*xdo_click_window)(const xdo_t*, XdoWindow, int button) = nullptr;
  int (*xdo_mouse_down)(const xdo_t*, XdoWindow, int button) = nullptr;
  int (*xdo_mouse_up)(const xdo_t*, XdoWindow, int button) = nullptr;
  int (*xdo_move_mouse)(const xdo_t*, int x, int y, int screen) = nullptr;
  int (*xdo_move_mouse_relative)(const xdo_t*, int x, int y) = nullptr;
  int (*xdo_move_mouse_relative_to_window)(const xdo_t*, XdoWindow, int x, int y) = nullptr;
  int (*xdo_get_mouse_location)(const xdo_t*, int* x, int* y, int* screen) = nullptr;
  int (*xdo_get_mouse_location2)(const xdo_t*, int* x, int* y, int* screen,
                                 XdoWindow* window) = nullptr;
  int (*xdo_get_active_window)(const xdo_t* xdo, XdoWindow* window_ret) = nullptr;
  int (*xdo_get_focused_window)(const xdo_t*, XdoWindow*) = nullptr;
  int (*xdo_get_focused_window_sane)(const xdo_t*, XdoWindow*) = nullptr;
  int (*xdo_get_window_location)(const xdo_t* xdo, XdoWindow window, int* x_ret, int* y_ret,
                                 void** screen_ret) = nullptr;
  int (*xdo_get_window_size)(const xdo_t* xdo, XdoWindow window, unsigned int* width_ret,
                             unsigned int* height_ret) = nullptr;
  unsigned int (*xdo_get_input_state)(const xdo_t*) = nullptr;
  int (*xdo_activate_window)(const xdo_t*, XdoWindow) = nullptr;
  int (*xdo_wait_for_mouse_move_from)(const xdo_t*, int x, int y) = nullptr;
  int (*xdo_wait_for_mouse_move_to)(const xdo_t*, int x, int y) = nullptr;
  int (*xdo_set_window_class)(const xdo_t*, XdoWindow, const char* name,
                              const char* class_name) = nullptr;
  int (*xdo_search_windows)(const xdo_t*, const xdo_search_t*, XdoWindow** windows,
                            unsigned int* count) = nullptr;
};

// The names tried, in order.
inline const std::vector<std::string>& library_names() {
  static const std::vector<std::string> names{"libxdo.so.4", "libxdo.so.3", "libxdo.so"};
  return names;
}

// The first of `names` that opens, with its entry points resolved; nothing when none opens or
// the one that opened lacks a required entry point (it is closed again, the next name is not
// tried). Logs "libxdo-sys Loaded {name}" and "libxdo-sys libxdo not found, ..." (libxdo_sys).
std::unique_ptr<const XdoLibrary> load_first(const std::vector<std::string>& names);

// Loads the process's libxdo once (thread-safe; later callers wait and see its result).
void xdo_library_load();
// Loads the process's libxdo from `names` in place of library_names() when nothing was loaded
// yet (a test program's first call); later calls change nothing.
void xdo_library_load_names(const std::vector<std::string>& names);
// The process's libxdo; null when it is absent.
const XdoLibrary* xdo_library();

// The entry points, with libxdo's names.
xdo_t* xdo_new(const char* display);
xdo_t* xdo_new_with_opened_display(XDisplay* display, const char* name, int close_when_freed);
void xdo_free(xdo_t* xdo);
int xdo_send_keysequence_window(const xdo_t* xdo, XdoWindow window, const char* keys,
                                XdoDelay delay);
int xdo_send_keysequence_window_down(const xdo_t* xdo, XdoWindow window, const char* keys,
                                     XdoDelay delay);
int xdo_send_keysequence_window_up(const xdo_t* xdo, XdoWindow window, const char* keys,
                                   XdoDelay delay);
int xdo_enter_text_window(const xdo_t* xdo, XdoWindow window, const char* text, XdoDelay delay);
int xdo_click_window(const xdo_t* xdo, XdoWindow window, int button);
int xdo_mouse_down(const xdo_t* xdo, XdoWindow window, int button);
int xdo_mouse_up(const xdo_t* xdo, XdoWindow window, int button);
int xdo_move_mouse(const xdo_t* xdo, int x, int y, int screen);
int xdo_move_mouse_relative(const xdo_t* xdo, int x, int y);
int xdo_move_mouse_relative_to_window(const xdo_t* xdo, XdoWindow window, int x, int y);
int xdo_get_mouse_location(const xdo_t* xdo, int* x, int* y, int* screen);
int xdo_get_mouse_location2(const xdo_t* xdo, int* x, int* y, int* screen, XdoWindow* window);
int xdo_get_active_window(const xdo_t* xdo, XdoWindow* window);
int xdo_get_focused_window(const xdo_t* xdo, XdoWindow* window);
int xdo_get_focused_window_sane(const xdo_t* xdo, XdoWindow* window);
int xdo_get_window_location(const xdo_t* xdo, XdoWindow window, int* x, int* y, void** screen);
int xdo_get_window_size(const xdo_t* xdo, XdoWindow window, unsigned int* width,
                        unsigned int* height);
unsigned int xdo_get_input_state(const xdo_t* xdo);
int xdo_activate_window(const xdo_t* xdo, XdoWindow window);
int xdo_wait_for_mouse_move_from(const xdo_t* xdo, int x, int y);
int xdo_wait_for_mouse_move_to(const xdo_t* xdo, int x, int y);
int xdo_set_window_class(const xdo_t* xdo, XdoWindow window, const char* name,
                         const char* class_name);
int xdo_search_windows(const xdo_t* xdo, const xdo_search_t* search, XdoWindow** windows,
                       unsigned int* count);

// A context of libxdo (xdo_new) freed with it; empty when the library is absent or xdo_new fails.
class XdoContext {
 public:
  explicit XdoContext(const char* display = nullptr);
  ~XdoContext();
  XdoContext(const XdoContext&) = delete;
  XdoContext& operator=(const XdoContext&) = delete;

  explicit operator bool() const { return xdo_ != nullptr; }
  xdo_t* get() const { return xdo_; }
  const XdoLibrary* library() const { return library_; }

 private:
  const XdoLibrary* library_;
  xdo_t* xdo_ = nullptr;
};

}  // namespace xdo_loader
