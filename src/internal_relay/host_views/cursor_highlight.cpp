#include "src/internal_relay/host_views/cursor_highlight.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/linux/x_visual.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::internal_relay {
namespace {

constexpr std::string_view kTarget = "libquorvane::internal_relay::cursor_highlight";
constexpr int kReraiseEvery = 60;
constexpr std::chrono::milliseconds kPollPause{8};

bool composited(xcb_connection_t* c, int screen) {
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  auto* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (!atom) return false;
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
  const bool owned = owner && owner->owner != XCB_NONE;
  std::free(owner);
  std::free(atom);
  return owned;
}

}  // namespace

int highlight_diameter(const std::optional<std::string>& xcursor_size) {
  if (!xcursor_size) return 36;
  const std::string& text = *xcursor_size;
  int n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n <= 0) return 36;
  // Sizes no cursor theme has would make a window larger than X allows.
  if (n > 4096) n = 4096;
  return std::max(n * 3 / 2, 32);
}

std::uint32_t highlight_colour(bool composited) { return composited ? 0x6E6E5C00u : 0xFFFFD600u; }

CursorHighlight::CursorHighlight(Hooks hooks) : hooks_(std::move(hooks)) {}

CursorHighlight::~CursorHighlight() {
  enabled_ = false;
  while (alive_.load() != 0) std::this_thread::sleep_for(kPollPause);
}

void CursorHighlight::start(bool on) {
  if (hooks_.store_option) hooks_.store_option(on);
  if (!on) {
    enabled_ = false;
    return;
  }
  enabled_ = true;
  if (running_.exchange(true)) return;
  ++alive_;
  try {
    std::thread([this] { thread_body(); }).detach();
  } catch (const std::system_error& error) {
    // No thread to run the pass: switched off as a failed pass is, and a later start tries again.
    LOG_ERROR(kTarget, "Failed to highlight the mouse position: no thread: {}", error.what());
    enabled_ = false;
    --alive_;
    running_ = false;
    return;
  }
  ++threads_;
}

void CursorHighlight::thread_body() {
  for (;;) {
    if (auto done = pass(); !done) {
      LOG_ERROR(kTarget, "Failed to highlight the mouse position: {}", done.error().message());
      enabled_ = false;
    }
    running_ = false;
    // Switched on again while the pass ended: this thread carries on unless a new one does.
    if (!enabled_.load() || running_.exchange(true)) break;
  }
  --alive_;
}

base::Result<void> CursorHighlight::pass() {
  if (hooks_.is_x11 && !hooks_.is_x11())
    return base::make_error("The mouse highlight needs an X11 session.");
  const char* size = std::getenv("XCURSOR_SIZE");
  const int d = highlight_diameter(size ? std::optional<std::string>(size) : std::nullopt);
  const auto side = static_cast<std::uint16_t>(d);

  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return base::make_error("XOpenDisplay failed.");
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  xcb_screen_t* screen = screens.data;
  const xcb_visualid_t visual = base::platform::linux::argb_visual(screen);
  if (!visual) {
    xcb_disconnect(c);
    return base::make_error("The X server offers no 32-bit visual.");
  }
  const std::uint32_t colour = highlight_colour(composited(c, screen_number));
  const xcb_rectangle_t box{0, 0, side, side};
  const xcb_arc_t disc{0, 0, side, side, 0, 360 * 64};

  const xcb_colormap_t colormap = xcb_generate_id(c);
  xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
  const xcb_pixmap_t picture = xcb_generate_id(c);
  xcb_create_pixmap(c, 32, picture, screen->root, side, side);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t clear = 0;
  xcb_create_gc(c, gc, picture, XCB_GC_FOREGROUND, &clear);
  xcb_poly_fill_rectangle(c, picture, gc, 1, &box);
  xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
  xcb_poly_fill_arc(c, picture, gc, 1, &disc);
  xcb_free_gc(c, gc);

  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {picture, 0, 1, colormap};
  xcb_create_window(
      c, 32, window, screen->root, 0, 0, side, side, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
      XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
      values);
  const xcb_pixmap_t mask = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, mask, screen->root, side, side);
  const xcb_gcontext_t mask_gc = xcb_generate_id(c);
  xcb_create_gc(c, mask_gc, mask, XCB_GC_FOREGROUND, &clear);
  xcb_poly_fill_rectangle(c, mask, mask_gc, 1, &box);
  const std::uint32_t one = 1;
  xcb_change_gc(c, mask_gc, XCB_GC_FOREGROUND, &one);
  xcb_poly_fill_arc(c, mask, mask_gc, 1, &disc);
  xcb_free_gc(c, mask_gc);
  xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window, 0, 0, mask);
  xcb_free_pixmap(c, mask);
  // Every click passes through to the windows below.
  xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window,
                       0, 0, 0, nullptr);
  xcb_map_window(c, window);
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(c);
  window_ = window;

  base::Result<void> result;
  std::optional<std::pair<int, int>> last;
  int polls = 0;
  while (enabled_.load()) {
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    if (pointer) {
      const std::pair<int, int> at{pointer->root_x, pointer->root_y};
      std::free(pointer);
      if (++polls >= kReraiseEvery || at != last) {
        polls = 0;
        const std::uint32_t place[] = {static_cast<std::uint32_t>(at.first - d / 2),
                                       static_cast<std::uint32_t>(at.second - d / 2),
                                       XCB_STACK_MODE_ABOVE};
        xcb_configure_window(
            c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE,
            place);
        xcb_flush(c);
        last = at;
      }
    } else if (xcb_connection_has_error(c)) {
      // A display that has gone never answers again: the pass ends instead of polling for ever.
      result = base::make_error("The X connection was lost.");
      break;
    }
    // Events (errors of a request above) are of no use here.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) std::free(event);
    std::this_thread::sleep_for(kPollPause);
  }
  window_ = 0;
  xcb_destroy_window(c, window);
  xcb_free_pixmap(c, picture);
  xcb_free_colormap(c, colormap);
  xcb_flush(c);
  xcb_disconnect(c);
  return result;
}

CursorHighlight& program_cursor_highlight() {
  // Lives as long as the process: its thread may still run at exit.
  static auto* highlight = new CursorHighlight(CursorHighlight::Hooks{
      [] { return ::base::platform::linux::is_x11(); },
      [](bool on) {
        vqz_common::config::set_local_option(std::string(kHighlightOption), on ? "Y" : "");
      }});
  return *highlight;
}

void start_cursor_highlight(bool on) { program_cursor_highlight().start(on); }

}  // namespace libquorvane::internal_relay
