#include "libs/pixora/src/wayland/outputs.h"

#include <fmt/format.h>
#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "libs/pixora/src/wayland/xdg-output-client.h"
#include "libs/vqz_common/log/log.h"

namespace pixora::wayland {
namespace {

constexpr const char* kLog = "pixora::wayland::display";
std::atomic<bool> flipped_warned{false};

struct Output {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name;
  std::int32_t geometry_x = 0, geometry_y = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> logical_position;
  std::optional<std::pair<std::int32_t, std::int32_t>> logical_size;
  bool has_mode = false;
  std::int32_t width = 0, height = 0, refresh = 0;
  std::int32_t transform = 0;
};

// Releases every proxy it bound when it goes, whether the query finished or failed half-way:
// the connection's end frees none of them.
struct State {
  wl_registry* registry = nullptr;
  zxdg_output_manager_v1* manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (auto& o : outputs) {
      if (o->xdg) zxdg_output_v1_destroy(o->xdg);
      if (wl_output_get_version(o->output) >= 3) {
        wl_output_release(o->output);
      } else {
        wl_output_destroy(o->output);
      }
    }
    if (manager) zxdg_output_manager_v1_destroy(manager);
    if (registry) wl_registry_destroy(registry);
  }
};

void geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
              const char*, int32_t transform) {
  auto* o = static_cast<Output*>(data);
  o->geometry_x = x;
  o->geometry_y = y;
  o->transform = transform;
}
void mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t refresh) {
  auto* o = static_cast<Output*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    o->has_mode = true;
    o->width = width;
    o->height = height;
    o->refresh = refresh;
  }
}
void done(void*, wl_output*) {}
void scale(void*, wl_output*, int32_t) {}
void output_name(void* data, wl_output*, const char* name) {
  auto* o = static_cast<Output*>(data);
  if (o->name.empty() && name) o->name = name;
}
void output_description(void*, wl_output*, const char*) {}
const wl_output_listener output_listener = {geometry, mode,        done,
                                            scale,    output_name, output_description};

void xdg_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  static_cast<Output*>(data)->logical_position = {x, y};
}
void xdg_size(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  static_cast<Output*>(data)->logical_size = {w, h};
}
void xdg_done(void*, zxdg_output_v1*) {}
void xdg_name(void* data, zxdg_output_v1*, const char* name) {
  if (name) static_cast<Output*>(data)->name = name;
}
void xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener xdg_listener = {xdg_position, xdg_size, xdg_done, xdg_name,
                                              xdg_description};

void global(void* data, wl_registry* registry, uint32_t id, const char* interface,
            uint32_t version) {
  auto* s = static_cast<State*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto o = std::make_unique<Output>();
    const uint32_t v = std::min<uint32_t>(version, 4);
    o->output = static_cast<wl_output*>(wl_registry_bind(registry, id, &wl_output_interface, v));
    wl_output_add_listener(o->output, &output_listener, o.get());
    s->outputs.push_back(std::move(o));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    const uint32_t v = std::min<uint32_t>(version, 3);
    s->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, id, &zxdg_output_manager_v1_interface, v));
  }
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {global, global_remove};

struct DisplayCloser {
  void operator()(wl_display* d) const { wl_display_disconnect(d); }
};

// A round trip that gives up after five seconds instead of hanging on a stuck compositor.
bool roundtrip(wl_display* display) {
  wl_callback* cb = wl_display_sync(display);
  bool finished = false;
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(cb, &listener, &finished);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool ok = true;
  while (!finished) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        ok = false;
        break;
      }
    }
    if (!ok || finished) {
      if (ok) wl_display_cancel_read(display);
      break;
    }
    wl_display_flush(display);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
      ok = false;
      break;
    }
  }
  wl_callback_destroy(cb);
  return ok && wl_display_get_error(display) == 0;
}

}  // namespace

int transform_rotation(int wl_transform) {
  switch (wl_transform) {
    case WL_OUTPUT_TRANSFORM_90:
    case WL_OUTPUT_TRANSFORM_FLIPPED_90:
      return 90;
    case WL_OUTPUT_TRANSFORM_180:
    case WL_OUTPUT_TRANSFORM_FLIPPED_180:
      return 180;
    case WL_OUTPUT_TRANSFORM_270:
    case WL_OUTPUT_TRANSFORM_FLIPPED_270:
      return 270;
    default:
      return 0;
  }
}

base::Result<std::vector<WaylandDisplayInfo>> wayland_outputs_get() {
  std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
  if (!display) {
    return base::make_error(
        fmt::format("Failed to connect to the Wayland compositor: {}", std::strerror(errno)));
  }
  State state;
  state.registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(state.registry, &registry_listener, &state);
  if (!roundtrip(display.get()) || !roundtrip(display.get())) {
    return base::make_error("Failed to query the Wayland outputs");
  }
  if (state.manager) {
    for (auto& o : state.outputs) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(state.manager, o->output);
      zxdg_output_v1_add_listener(o->xdg, &xdg_listener, o.get());
    }
    if (!roundtrip(display.get())) return base::make_error("Failed to query the Wayland outputs");
  }
  std::vector<WaylandDisplayInfo> result;
  for (const auto& o : state.outputs) {
    if (!o->has_mode) continue;
    const bool flipped = o->transform >= WL_OUTPUT_TRANSFORM_FLIPPED;
    if (flipped && !flipped_warned.exchange(true)) {
      LOG_WARN(kLog,
               "an output reports a flipped transform ({}); only its rotation is corrected, the "
               "mirror is not",
               o->transform);
    }
    WaylandDisplayInfo info;
    info.name = o->name;
    info.x = o->logical_position ? o->logical_position->first : o->geometry_x;
    info.y = o->logical_position ? o->logical_position->second : o->geometry_y;
    info.width = o->width;
    info.height = o->height;
    info.logical_size = o->logical_size;
    info.refresh_rate = o->refresh;
    info.transform = transform_rotation(o->transform);
    result.push_back(std::move(info));
  }
  return result;
}

}  // namespace pixora::wayland
