#pragma once

// libxdo, loaded at run time on first use, so the program runs where it is not installed.

#include <memory>
#include <string>
#include <vector>

namespace xdo_loader {

// libxdo's own types, opaque here.
struct xdo_t;
using XdoWindow = unsigned long;

// The functions the program calls; each returns 0 on success, as libxdo's do.
struct XdoLibrary {
  std::string file_name;  // the name it was loaded by
  xdo_t* (*xdo_new)(const char* display) = nullptr;
  void (*xdo_free)(xdo_t* xdo) = nullptr;
  int (*xdo_get_active_window)(const xdo_t* xdo, XdoWindow* window_ret) = nullptr;
  int (*xdo_get_window_location)(const xdo_t* xdo, XdoWindow window, int* x_ret, int* y_ret,
                                 void** screen_ret) = nullptr;
  int (*xdo_get_window_size)(const xdo_t* xdo, XdoWindow window, unsigned int* width_ret,
                             unsigned int* height_ret) = nullptr;
};

// The names tried, in order.
inline const std::vector<std::string>& library_names() {
  static const std::vector<std::string> names{"libxdo.so.4", "libxdo.so.3", "libxdo.so"};
  return names;
}

// The first of `names` that loads and has every function; nothing when none does.
std::unique_ptr<const XdoLibrary> load_first(const std::vector<std::string>& names);

// The process's libxdo, loaded once on the first call (thread-safe); null when it is absent.
const XdoLibrary* xdo_library();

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
