#pragma once

// The overlay's window: one override-redirect dock window over every display, depth 32, whose
// picture lives in a shared-memory buffer that cairo draws into in place. A frame repaints only
// the damaged rectangle and presents it; without a compositor the window's bounding shape follows
// the drawn pixels, and its input shape stays empty so that every click passes through.

#include <cairo.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "src/whiteboard/linux/overlay_process.h"
#include "src/whiteboard/linux/overlay_scene.h"

namespace libquorvane::whiteboard::linux {

xcb_atom_t intern(xcb_connection_t* c, std::string_view name);
std::string x_error_text(xcb_generic_error_t* error);

// The overlay window with its shared-memory picture.
class OverlayWindow {
 public:
  ~OverlayWindow();
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  static base::Result<std::unique_ptr<OverlayWindow>> create(xcb_connection_t* c, int screen_number,
                                                             const DisplayRect& rect);

  xcb_window_t id() const { return window_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // The shared picture as drawn, row after row (premultiplied ARGB).
  const std::uint32_t* picture() const { return reinterpret_cast<const std::uint32_t*>(pixels_); }

  // Draws the scene into the damaged rectangle and presents that rectangle.
  base::Result<void> draw(OverlayScene& scene, const LabelFont* font, Clock::time_point now);
  // Puts the buffer's picture of `area` on the window; the input shape is emptied again. The
  // reply it waits for (the server has read the picture) says whether a compositor runs: when
  // that changed, the bounding shape follows at once.
  void present(const PixelRect& area);
  void empty_input_shape();
  // No other window of the root lies above the overlay.
  bool on_top() {
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
    if (!tree) return true;
    const int n = xcb_query_tree_children_length(tree);
    const bool top = n == 0 || xcb_query_tree_children(tree)[n - 1] == window_;
    std::free(tree);
    return top;
  }
  void raise() {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c_);
  }

 private:
  explicit OverlayWindow(xcb_connection_t* c) : c_(c) {}
  bool compositor_runs();
  // The bounding shape for what was drawn: the drawn pixels without a compositor, the whole
  // window with one.
  void apply_shape();
  void follow_drawn_pixels();

  xcb_connection_t* c_;
  int screen_number_ = 0;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_colormap_t colormap_ = 0;
  xcb_gcontext_t gc_ = 0;
  xcb_shm_seg_t shmseg_ = 0;
  bool attached_ = false;
  std::uint8_t* pixels_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::uint32_t width_ = 0, height_ = 0;
  xcb_atom_t cm_selection_ = XCB_ATOM_NONE;
  bool xfixes_ = false;
  bool composited_ = false;  // a compositor ran at the last reply
  bool shaped_ = false;      // the bounding shape follows the pixels
  PixelRect drawn_;          // what the last frame painted
  bool first_frame_ = true;
  // The last frame's pieces (clipped to the window): only their pixels are read for the shape.
  std::vector<PixelRect> parts_;
  // The bounding shape's rectangles as the server holds them, and the next frame's.
  std::vector<xcb_rectangle_t> shape_rects_, next_rects_;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans_;
  std::vector<std::int64_t> edges_;
};

}  // namespace libquorvane::whiteboard::linux
