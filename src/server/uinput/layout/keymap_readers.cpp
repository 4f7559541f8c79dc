#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "src/server/uinput/layout/layout_detection.h"
#include "src/server/uinput/layout/xkb_library.h"

namespace libquorvane::server::uinput::layout {
namespace {

std::string system_error_text(int error) { return std::strerror(error); }

// ---- Wayland ----

struct WaylandReader {
  std::optional<base::Result<std::string>> slot;
  bool seat_bound = false;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
};

void keymap_event(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                  std::uint32_t size) {
  auto* reader = static_cast<WaylandReader*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    reader->slot = read_keymap_fd(fd, size);
  } else {
    reader->slot = base::make_error("Wayland compositor did not provide an XKB keyboard map");
  }
  close(fd);
}
void ignore_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void ignore_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void ignore_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void ignore_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                      std::uint32_t, std::uint32_t) {}
void ignore_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {keymap_event, ignore_enter,     ignore_leave,
                                                ignore_key,   ignore_modifiers, ignore_repeat};

void seat_capabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
  auto* reader = static_cast<WaylandReader*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && reader->keyboard == nullptr) {
    reader->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(reader->keyboard, &kKeyboardListener, reader);
  }
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seat_capabilities, seat_name};

void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
  auto* reader = static_cast<WaylandReader*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) != 0 || reader->seat_bound) return;
  const std::uint32_t bound = version < 7 ? version : 7;
  reader->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, bound));
  reader->seat_bound = true;
  wl_seat_add_listener(reader->seat, &kSeatListener, reader);
}
void registry_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {registry_global, registry_remove};

// ---- Xwayland ----

struct XkbX11Library {
  decltype(&::xkb_x11_setup_xkb_extension) setup_xkb_extension;
  decltype(&::xkb_x11_get_core_keyboard_device_id) core_keyboard_device_id;
  decltype(&::xkb_x11_keymap_new_from_device) keymap_new_from_device;
  decltype(&::xkb_x11_state_new_from_device) state_new_from_device;
};

const XkbX11Library* xkb_x11_library() {
  static const XkbX11Library* lib = []() -> const XkbX11Library* {
    void* handle = dlopen("libxkbcommon-x11.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static XkbX11Library l;
    l.setup_xkb_extension = reinterpret_cast<decltype(l.setup_xkb_extension)>(
        dlsym(handle, "xkb_x11_setup_xkb_extension"));
    l.core_keyboard_device_id = reinterpret_cast<decltype(l.core_keyboard_device_id)>(
        dlsym(handle, "xkb_x11_get_core_keyboard_device_id"));
    l.keymap_new_from_device = reinterpret_cast<decltype(l.keymap_new_from_device)>(
        dlsym(handle, "xkb_x11_keymap_new_from_device"));
    l.state_new_from_device = reinterpret_cast<decltype(l.state_new_from_device)>(
        dlsym(handle, "xkb_x11_state_new_from_device"));
    if (!l.setup_xkb_extension || !l.core_keyboard_device_id || !l.keymap_new_from_device ||
        !l.state_new_from_device) {
      dlclose(handle);
      return nullptr;
    }
    return &l;
  }();
  return lib;
}

}  // namespace

base::Result<std::string> read_keymap_fd(int fd, std::uint64_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return base::make_error(system_error_text(errno), base::ErrorKind::kIo);
  if (size > kMaxKeymapSize) {
    return base::make_error("Wayland keyboard map exceeds the size limit",
                            base::ErrorKind::kInvalidData);
  }
  if (static_cast<std::uint64_t>(st.st_size) < size) {
    return base::make_error("Wayland keyboard map is shorter than its advertised size");
  }
  std::string bytes(size, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_error(system_error_text(errno), base::ErrorKind::kIo);
    }
    if (n == 0) return base::make_error("failed to fill whole buffer", base::ErrorKind::kIo);
    done += static_cast<std::uint64_t>(n);
  }
  const auto nul = bytes.find('\0');
  if (nul != std::string::npos && nul + 1 != bytes.size()) {
    return base::make_error("data provided contains an interior nul byte at byte position " +
                            std::to_string(nul));
  }
  if (nul == std::string::npos) return base::make_error("data provided is not nul terminated");
  return bytes;
}

base::Result<std::string> read_wayland_keymap() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    const int error = errno != 0 ? errno : ENOENT;
    return base::make_error(system_error_text(error));
  }
  WaylandReader reader;
  wl_event_queue* queue = wl_display_create_queue(display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_registry_add_listener(registry, &kRegistryListener, &reader);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  base::Result<std::string> result = base::make_error("Timed out reading the Wayland keyboard map");
  const int fd = wl_display_get_fd(display);
  for (;;) {
    if (wl_display_dispatch_queue_pending(display, queue) < 0) {
      result = base::make_error(system_error_text(errno));
      break;
    }
    if (reader.slot) {
      result = std::move(*reader.slot);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      result = base::make_error(system_error_text(errno));
      break;
    }
    if (wl_display_prepare_read_queue(display, queue) != 0) continue;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&p, 1, static_cast<int>(remaining));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      const int error = errno;
      wl_display_cancel_read(display);
      result = base::make_error(system_error_text(error));
      break;
    }
    if (ready == 0) {
      wl_display_cancel_read(display);
      break;
    }
    if ((p.revents & POLLIN) != 0) {
      if (wl_display_read_events(display) < 0) {
        result = base::make_error(system_error_text(errno));
        break;
      }
    } else {
      wl_display_cancel_read(display);
      result = base::make_error("Wayland keyboard connection closed: " + std::to_string(p.revents));
      break;
    }
  }
  if (reader.keyboard != nullptr) wl_keyboard_destroy(reader.keyboard);
  if (reader.seat != nullptr) wl_seat_destroy(reader.seat);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapper);
  wl_event_queue_destroy(queue);
  wl_display_disconnect(display);
  return result;
}

base::Result<XwaylandKeymap> read_xwayland_keymap() {
  const XkbLibrary* xkb = xkb_library();
  if (xkb == nullptr) return base::make_error("Cannot load libxkbcommon");
  const XkbX11Library* x11 = xkb_x11_library();
  if (x11 == nullptr) return base::make_error("Cannot load libxkbcommon-x11");
  const char* env = std::getenv("DISPLAY");
  if (env == nullptr) return base::make_error("environment variable not found");
  const std::string display(env);
  if (display.empty()) return base::make_error("Xwayland DISPLAY is empty");
  if (!(display.starts_with(":") || display.starts_with("unix:") ||
        display.starts_with("unix/:"))) {
    return base::make_error("Xwayland layout detection requires a local DISPLAY");
  }
  void* xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (xcb == nullptr) return base::make_error(dlerror());
  struct Closer {
    void* handle;
    ~Closer() { dlclose(handle); }
  } closer{xcb};
  auto connect = reinterpret_cast<decltype(&::xcb_connect)>(dlsym(xcb, "xcb_connect"));
  auto disconnect = reinterpret_cast<decltype(&::xcb_disconnect)>(dlsym(xcb, "xcb_disconnect"));
  auto has_error = reinterpret_cast<decltype(&::xcb_connection_has_error)>(
      dlsym(xcb, "xcb_connection_has_error"));
  if (!connect || !disconnect || !has_error) {
    const char* text = dlerror();
    return base::make_error(text != nullptr ? text : "Cannot resolve libxcb");
  }
  xcb_connection_t* connection = connect(display.c_str(), nullptr);
  if (connection == nullptr) return base::make_error("Cannot create Xwayland connection");
  struct Disconnect {
    decltype(&::xcb_disconnect) f;
    xcb_connection_t* c;
    ~Disconnect() { f(c); }
  } disconnect_guard{disconnect, connection};
  if (const int code = has_error(connection); code != 0) {
    return base::make_error("Cannot connect to Xwayland (XCB error " + std::to_string(code) + ")");
  }
  if (!x11->setup_xkb_extension(connection, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                nullptr, nullptr, nullptr)) {
    return base::make_error("Xwayland does not support the required XKB extension");
  }
  const std::int32_t device = x11->core_keyboard_device_id(connection);
  if (device < 0) return base::make_error("Xwayland has no core keyboard device");
  xkb_context* ctx = xkb->context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (ctx == nullptr) return base::make_error("Cannot create XKB context");
  xkb_keymap* keymap =
      x11->keymap_new_from_device(ctx, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb->context_unref(ctx);
  if (keymap == nullptr) return base::make_error("Cannot read Xwayland keyboard map");
  struct KeymapRef {
    const XkbLibrary* lib;
    xkb_keymap* keymap;
    ~KeymapRef() { lib->keymap_unref(keymap); }
  } keymap_ref{xkb, keymap};
  xkb_state* state = x11->state_new_from_device(keymap, connection, device);
  if (state == nullptr) return base::make_error("Cannot read Xwayland keyboard state");
  const xkb_layout_index_t group = xkb->state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
  xkb->state_unref(state);
  char* text = xkb->keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (text == nullptr) return base::make_error("Cannot serialize Xwayland keyboard map");
  std::string copy(text, std::strlen(text) + 1);
  std::free(text);
  return XwaylandKeymap{group, std::move(copy)};
}

}  // namespace libquorvane::server::uinput::layout
