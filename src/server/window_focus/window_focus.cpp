#include "src/server/window_focus/window_focus.h"

#include <atomic>
#include <memory>

#include "libs/vqz_common/log/log.h"
#include "libs/xdo_loader/xdo_loader.h"

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace libquorvane::server::window_focus {

namespace {

std::atomic<bool> x_bad_window{false};
std::atomic<bool> x_other_error{false};

constexpr unsigned char kBadWindow = 3;

int x_error_handler(::Display*, XErrorEvent* event) {
  if (event == nullptr) {
    x_other_error = true;
  } else if (event->error_code == kBadWindow) {
    x_bad_window = true;
    LOG_DEBUG(kWindowFocusTarget,
              "Caught X11 BadWindow error (suppressed), window was likely destroyed");
  } else {
    x_other_error = true;
    LOG_WARN(kWindowFocusTarget, "X11 error: error_code={}, request_code={}, minor_code={}",
             event->error_code, event->request_code, event->minor_code);
  }
  return 0;
}

// The thread's libxdo context, made on first use and kept for the life of the thread.
const xdo_loader::XdoContext* thread_xdo_context() {
  thread_local std::unique_ptr<xdo_loader::XdoContext> context = [] {
    auto made = std::make_unique<xdo_loader::XdoContext>(nullptr);
    if (*made) {
      LOG_INFO(kWindowFocusTarget, "xdo context created successfully");
    } else {
      LOG_WARN(kWindowFocusTarget, "Failed to create xdo context, xdo functions will be disabled");
    }
    return made;
  }();
  return *context ? context.get() : nullptr;
}

struct FocusLoop {
  std::int32_t last = 0;
  bool ran = false;
};

}  // namespace

std::optional<std::size_t> focused_display_index(const std::vector<vqz::DisplayInfo>& displays,
                                                 const std::optional<WindowGeometry>& window) {
  if (!window) return std::nullopt;
  const std::int64_t cx = std::int64_t{window->x} + window->width / 2;
  const std::int64_t cy = std::int64_t{window->y} + window->height / 2;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (d.x <= cx && cx < std::int64_t{d.x} + d.width && d.y <= cy &&
        cy < std::int64_t{d.y} + d.height) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<WindowGeometry> active_window_geometry() {
  const auto* context = thread_xdo_context();
  if (context == nullptr) return std::nullopt;
  const auto* xdo = context->library();
  // Entry points a libxdo build may lack: without them there is no geometry to read.
  if (xdo->xdo_get_active_window == nullptr || xdo->xdo_get_window_location == nullptr ||
      xdo->xdo_get_window_size == nullptr) {
    return std::nullopt;
  }
  xdo_loader::XdoWindow window = 0;
  if (xdo->xdo_get_active_window(context->get(), &window) != 0) return std::nullopt;
  x_bad_window = false;
  x_other_error = false;
  auto* previous = XSetErrorHandler(x_error_handler);
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  const int located = xdo->xdo_get_window_location(context->get(), window, &x, &y, nullptr);
  const int sized =
      located == 0 ? xdo->xdo_get_window_size(context->get(), window, &width, &height) : 1;
  XSetErrorHandler(previous);
  if (x_bad_window || x_other_error || located != 0 || sized != 0) return std::nullopt;
  return WindowGeometry{x, y, width, height};
}

WindowFocusSources WindowFocusSources::system(
    std::function<std::vector<vqz::DisplayInfo>()> displays) {
  return WindowFocusSources{std::move(displays), [] { return active_window_geometry(); }};
}

service::PlainBody window_focus_body(WindowFocusSources sources) {
  auto loop = std::make_shared<FocusLoop>();
  return [sources = std::move(sources), loop](service::PlainServiceHandle self,
                                              std::any& state) -> base::Result<void> {
    // The framework empties the state while nobody subscribes: a pass that finds it empty after
    // earlier passes follows such a period.
    if (!state.has_value()) {
      if (loop->ran) loop->last = -1;
      state = true;
    }
    loop->ran = true;
    const auto displays = sources.displays();
    if (displays.size() < 2) return {};
    const auto index = focused_display_index(displays, sources.active_window());
    if (!index) return {};
    const auto found = static_cast<std::int32_t>(*index);
    if (loop->last == -1) {
      loop->last = found;
    } else if (found != loop->last) {
      vqz::Misc misc;
      misc.set_follow_current_display(found);
      vqz::Message message;
      message.set_misc(std::move(misc));
      self.send_to_all(std::move(message));
      loop->last = found;
    }
    return {};
  };
}

}  // namespace libquorvane::server::window_focus
