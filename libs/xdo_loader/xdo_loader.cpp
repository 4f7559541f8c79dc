#include "libs/xdo_loader/xdo_loader.h"

#include <dlfcn.h>

namespace xdo_loader {
namespace {

template <class F>
bool bind(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

}  // namespace

std::unique_ptr<const XdoLibrary> load_first(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // Only a bare file name is looked up, in the system's library folders.
    if (name.find('/') != std::string::npos) continue;
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    auto library = std::make_unique<XdoLibrary>();
    library->file_name = name;
    if (bind(handle, "xdo_new", library->xdo_new) && bind(handle, "xdo_free", library->xdo_free) &&
        bind(handle, "xdo_get_active_window", library->xdo_get_active_window) &&
        bind(handle, "xdo_get_window_location", library->xdo_get_window_location) &&
        bind(handle, "xdo_get_window_size", library->xdo_get_window_size))
      return library;  // stays loaded for the life of the process
    ::dlclose(handle);
  }
  return nullptr;
}

const XdoLibrary* xdo_library() {
  static const std::unique_ptr<const XdoLibrary> library = load_first(library_names());
  return library.get();
}

XdoContext::XdoContext(const char* display) : library_(xdo_library()) {
  if (library_ != nullptr) xdo_ = library_->xdo_new(display);
}

XdoContext::~XdoContext() {
  if (xdo_ != nullptr) library_->xdo_free(xdo_);
}

}  // namespace xdo_loader
