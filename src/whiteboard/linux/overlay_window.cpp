/*
 * Shows the overlay scene in a borderless 32-bit X window that lets clicks through, with cairo
 * painting into memory shared with the X server. create builds the window and its picture. draw
 * then repaints what changed, sets the window's shape and calls present, which copies the area to
 * the window and waits for the server. parts_ carries the frame's clipped rectangles from draw to
 * the shape code, and drawn_ keeps their union so that the next frame can erase them. composited_
 * and shaped_ record whether a compositor runs and whether a bounding shape is set; together they
 * decide what apply_shape does.
 */
#include "src/whiteboard/linux/overlay_window.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libs/base/platform/linux/x_visual.h"
#include "libs/vqz_common/log/log.h"
#include "src/whiteboard/linux/damage_paint.h"

namespace libquorvane::whiteboard::linux {
namespace {

constexpr std::string_view kTarget = "libquorvane::whiteboard::linux";
constexpr const char* kTitle = "Quorvane whiteboard";

// A checked request: its error as text.
base::Result<void> check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  // Waits for the server's answer, so the request must have been sent with a _checked call. The
  // error belongs to the caller of xcb_request_check, and its text is copied before it is freed.
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
    std::string text = x_error_text(error);
    std::free(error);
    return base::make_error(std::move(text));
  }
  return {};
}

// Two neighbouring pixels read as one word: the alpha bytes sit at the same places whichever
// pixel comes first.
constexpr std::uint64_t kAlphas = 0xFF000000FF000000ull;
// The address is only sure to be aligned for a 4-byte pixel, so the 8 bytes are copied instead of
// read through a wider pointer.
std::uint64_t pixel_pair(const std::uint32_t* at) {
  std::uint64_t pair;
  std::memcpy(&pair, at, sizeof pair);
  return pair;
}
// Each alpha is tested on its own. One test against kAlphas would also pass for a pair such as
// 0x00 and 0x80, where only one pixel is drawn.
bool both_drawn(std::uint64_t pair) {
  return (pair & 0x00000000FF000000ull) != 0 && (pair & 0xFF00000000000000ull) != 0;
}

}  // namespace

// Waits for a reply on each call. The atom is created when the server does not know the name yet,
// and XCB_ATOM_NONE means the request failed.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// Gives, for example, "X error 8 (request 1.0)". The error is only read; freeing it stays with the
// caller.
std::string x_error_text(xcb_generic_error_t* error) {
  return "X error " + std::to_string(error->error_code) + " (request " +
         std::to_string(error->major_code) + "." + std::to_string(error->minor_code) + ")";
}

// Also runs on a window that create gave up halfway, so each resource is released only if it was
// made. The cairo surface draws on pixels_ without owning it and must go before the memory is
// unmapped. The connection stays open, and the flush sends the queued requests.
OverlayWindow::~OverlayWindow() {
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
  if (attached_) xcb_shm_detach(c_, shmseg_);
  if (pixels_) ::shmdt(pixels_);
  if (gc_) xcb_free_gc(c_, gc_);
  if (window_) xcb_destroy_window(c_, window_);
  if (colormap_) xcb_free_colormap(c_, colormap_);
  xcb_flush(c_);
}

// Each early return destroys the half-built window, so a member has to be set as soon as its
// resource exists and not before.
base::Result<std::unique_ptr<OverlayWindow>> OverlayWindow::create(xcb_connection_t* c,
                                                                   int screen_number,
                                                                   const DisplayRect& rect) {
  std::unique_ptr<OverlayWindow> w(new OverlayWindow(c));
  w->screen_number_ = screen_number;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The iterator runs out when the number is too high, and rem is then 0.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem)
    return base::make_error("The X server has no screen " + std::to_string(screen_number));
  xcb_screen_t* screen = screens.data;
  w->root_ = screen->root;

  const xcb_visualid_t visual = base::platform::linux::argb_visual(screen);
  if (!visual) return base::make_error("The X server offers no 32-bit visual.");

  // Subtracting in 64 bits keeps extreme edges from overflowing. A rectangle from −1280 to 1920
  // gives a width of 3200; an empty or reversed one is raised to 1 below, because X refuses a
  // window of size zero.
  const std::int64_t width = std::int64_t{rect.right} - rect.left;
  const std::int64_t height = std::int64_t{rect.bottom} - rect.top;
  // An X window is at most 65535 pixels wide and high and starts within 16 bits.
  w->width_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(width, 1, 65535));
  w->height_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(height, 1, 65535));
  // Clamping comes before the narrowing cast: 40000 would otherwise wrap to −25536 and put the
  // window on the wrong side.
  const auto x = static_cast<std::int16_t>(std::clamp<std::int32_t>(rect.left, -32768, 32767));
  const auto y = static_cast<std::int16_t>(std::clamp<std::int32_t>(rect.top, -32768, 32767));

  // A window whose visual differs from its parent's needs a colormap of that visual and an
  // explicit border pixel; without them the server answers with BadMatch.
  w->colormap_ = xcb_generate_id(c);
  xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, w->colormap_, screen->root, visual);
  w->window_ = xcb_generate_id(c);
  // No background: the server paints nothing where the bounding shape grows, the next present
  // does.
  const std::uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                             XCB_CW_EVENT_MASK | XCB_CW_COLORMAP;
  // The values must follow the order of the mask bits, lowest first: background, border,
  // override-redirect, events, colormap. Override-redirect keeps the window manager from placing
  // or framing the window.
  const std::uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 0, 1,
                                  XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                                  w->colormap_};
  if (auto made =
          check(c, xcb_create_window_checked(c, 32, w->window_, screen->root, x, y,
                                             static_cast<std::uint16_t>(w->width_),
                                             static_cast<std::uint16_t>(w->height_), 0,
                                             XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask, values));
      !made) {
    // The id names no window, so it is cleared to keep the destructor from destroying it.
    w->window_ = 0;
    return std::unexpected(made.error());
  }

  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      std::strlen(kTitle), kTitle);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->window_, intern(c, "_NET_WM_NAME"),
                      intern(c, "UTF8_STRING"), 8, std::strlen(kTitle), kTitle);
  const xcb_atom_t dock = intern(c, "_NET_WM_WINDOW_TYPE_DOCK");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->window_, intern(c, "_NET_WM_WINDOW_TYPE"),
                      XCB_ATOM_ATOM, 32, 1, &dock);
  const xcb_atom_t above = intern(c, "_NET_WM_STATE_ABOVE");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w->window_, intern(c, "_NET_WM_STATE"),
                      XCB_ATOM_ATOM, 32, 1, &above);
  // A compositor owns the selection named after its screen, _NET_WM_CM_S0 for screen 0.
  w->cm_selection_ = intern(c, "_NET_WM_CM_S" + std::to_string(screen_number));

  // The shared-memory picture: private to this user, removed once the server holds it.
  auto* shm = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  if (!shm) return base::make_error("Failed to create context: the X server has no MIT-SHM");
  std::free(shm);
  // Four bytes per pixel, multiplied as size_t because the largest window, 65535 × 65535, would
  // overflow 32 bits.
  const std::size_t bytes = std::size_t{w->width_} * w->height_ * 4;
  const int shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmid < 0) return base::make_error("Failed to create context: shmget failed");
  void* mapped = ::shmat(shmid, nullptr, 0);
  // shmat reports failure as −1, not null. The segment is removed on this path too, since System V
  // shared memory outlives the process that made it.
  if (mapped == reinterpret_cast<void*>(-1)) {
    ::shmctl(shmid, IPC_RMID, nullptr);
    return base::make_error("Failed to create context: shmat failed");
  }
  w->pixels_ = static_cast<std::uint8_t*>(mapped);
  w->shmseg_ = xcb_generate_id(c);
  // The checked call waits until the server has attached. Only then may the segment be marked for
  // removal, which takes effect once both sides have detached. The removal stands before the error
  // test so that a failed attach leaves no segment behind.
  auto attached =
      check(c, xcb_shm_attach_checked(c, w->shmseg_, static_cast<std::uint32_t>(shmid), 0));
  ::shmctl(shmid, IPC_RMID, nullptr);
  if (!attached) return base::make_error("Failed to create context: " + attached.error().message());
  w->attached_ = true;
  std::memset(w->pixels_, 0, bytes);
  // The surface borrows pixels_ with rows of exactly width × 4 bytes; follow_drawn_pixels relies
  // on there being no padding.
  w->surface_ = cairo_image_surface_create_for_data(
      w->pixels_, CAIRO_FORMAT_ARGB32, static_cast<int>(w->width_), static_cast<int>(w->height_),
      static_cast<int>(w->width_ * 4));
  w->cr_ = cairo_create(w->surface_);
  // A context made on a failed surface carries that surface's error, so this one test covers both
  // calls.
  if (cairo_status(w->cr_) != CAIRO_STATUS_SUCCESS)
    return base::make_error("Failed to create surface: " +
                            std::string(cairo_status_to_string(cairo_status(w->cr_))));
  w->gc_ = xcb_generate_id(c);
  xcb_create_gc(c, w->gc_, w->window_, 0, nullptr);

  // XFixes expects a client to state its version before other requests, and regions exist from
  // version 2 on.
  auto* fixes = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
  w->xfixes_ = fixes && fixes->major_version >= 2;
  std::free(fixes);

  // Nothing shows and nothing takes a click before the first frame.
  w->empty_input_shape();
  w->composited_ = w->compositor_runs();
  if (!w->composited_) {
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                         w->window_, 0, 0, 0, nullptr);
    // The server now holds an empty shape and shape_rects_ is empty too, so the two agree and a
    // first frame with nothing drawn sends no shape.
    w->shaped_ = true;
  }
  // Windows stacked above the overlay are noticed on the root.
  const std::uint32_t root_events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  // This replaces the connection's whole event selection on the root, so any other root event
  // wanted on this connection has to be added to the same mask.
  xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &root_events);
  xcb_map_window(c, w->window_);
  w->raise();
  return w;
}

// Asks the server each time, as a compositor can start or stop while the overlay is up. A failed
// request counts as no compositor.
bool OverlayWindow::compositor_runs() {
  if (cm_selection_ == XCB_ATOM_NONE) return false;
  auto* reply =
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, cm_selection_), nullptr);
  const bool owned = reply && reply->owner != XCB_NONE;
  std::free(reply);
  return owned;
}

// An empty input shape sends pointer events to whatever lies below. XFixes is tried first, and the
// Shape extension does the same when XFixes is too old or no region id could be had.
void OverlayWindow::empty_input_shape() {
  if (xfixes_) {
    const xcb_xfixes_region_t region = xcb_generate_id(c_);
    if (region == static_cast<xcb_xfixes_region_t>(-1)) {
      LOG_ERROR(kTarget, "XFixesCreateRegion failed: returned null region");
    } else {
      xcb_xfixes_create_region(c_, region, 0, nullptr);
      xcb_xfixes_set_window_shape_region(c_, window_, XCB_SHAPE_SK_INPUT, 0, 0, region);
      // The window keeps its own copy of the shape, so the region can be destroyed at once.
      xcb_xfixes_destroy_region(c_, region);
      return;
    }
  }
  xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                       window_, 0, 0, 0, nullptr);
}

// Without a compositor the shape follows the drawn pixels. Once one runs, a shape left from before
// is removed so that the whole window shows again; if none is set there is nothing to send.
void OverlayWindow::apply_shape() {
  if (!composited_) {
    follow_drawn_pixels();
  } else if (shaped_) {
    xcb_shape_mask(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window_, 0, 0, XCB_PIXMAP_NONE);
    shaped_ = false;
    shape_rects_.clear();
  }
}

// Without a compositor the window's alpha means nothing on the screen: the bounding shape keeps
// only the pixels something was drawn on. Everything drawn lies in the frame's pieces, so only
// their pixels are read: row by row over the pieces' merged spans, rows with the same runs as
// the row above making one band (so the rectangles come banded, as the request can say). A
// shape the server already holds is not sent again.
void OverlayWindow::follow_drawn_pixels() {
  // Pixels are read straight from the shared picture, so parts_ must already be clipped to the
  // window, as draw does, and cairo must have been flushed.
  next_rects_.clear();
  edges_.clear();
  for (const PixelRect& part : parts_) {
    // Between two neighbouring edges the same pieces cover every row. Pieces with rows 10 to 40
    // and 30 to 60 give the edges 10, 30, 40, 60 and so three strips, each with one set of spans.
    edges_.push_back(part.y0);
    edges_.push_back(part.y1);
  }
  std::sort(edges_.begin(), edges_.end());
  edges_.erase(std::unique(edges_.begin(), edges_.end()), edges_.end());
  const auto* words = reinterpret_cast<const std::uint32_t*>(pixels_);
  // The last band: its rectangles in next_rects_ from band_begin, its rows up to band_end.
  std::size_t band_begin = 0;
  // No row has the number −1, so the first drawn row starts a new band.
  std::int64_t band_end = -1;
  for (std::size_t e = 0; e + 1 < edges_.size(); ++e) {
    const std::int64_t top = edges_[e], bottom = edges_[e + 1];
    spans_.clear();
    for (const PixelRect& part : parts_)
      if (part.y0 <= top && top < part.y1) spans_.emplace_back(part.x0, part.x1);
    if (spans_.empty()) continue;
    std::sort(spans_.begin(), spans_.end());
    std::size_t merged = 0;
    for (std::size_t i = 1; i < spans_.size(); ++i) {
      // Spans that only touch are joined as well: [10, 20) and [20, 30) become [10, 30). This
      // keeps one run from being split at the seam and any pixel from being read twice.
      if (spans_[i].first <= spans_[merged].second) {
        spans_[merged].second = std::max(spans_[merged].second, spans_[i].second);
      } else {
        spans_[++merged] = spans_[i];
      }
    }
    spans_.resize(merged + 1);
    for (std::int64_t y = top; y < bottom; ++y) {
      const std::uint32_t* row = words + static_cast<std::size_t>(y) * width_;
      const std::size_t row_begin = next_rects_.size();
      for (const auto& [x0, x1] : spans_) {
        // The pair loops are a shortcut and the single steps find the exact border. For alphas 0,
        // 0, 0, 9, 9, 0 the first pair is skipped, one step reaches 3, the next pair moves x to 5,
        // and the run is stored with start 3 and width 2. Testing x + 1 against x1 keeps a pair
        // from reading past the span.
        std::int64_t x = x0;
        while (x < x1) {
          // Two pixels at a time while both are clear, then both drawn.
          while (x + 1 < x1 && (pixel_pair(row + x) & kAlphas) == 0) x += 2;
          while (x < x1 && (row[x] >> 24) == 0) ++x;
          const std::int64_t start = x;
          while (x + 1 < x1 && both_drawn(pixel_pair(row + x))) x += 2;
          while (x < x1 && (row[x] >> 24) != 0) ++x;
          if (x > start)
            next_rects_.push_back({static_cast<std::int16_t>(start), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(x - start), 1});
        }
      }
      const std::size_t runs = next_rects_.size() - row_begin;
      // An empty row leaves band_end behind, so the next drawn row cannot join the band above the
      // gap.
      if (runs == 0) continue;
      // The same runs as the band just above: the band grows by this row.
      const bool same = band_end == y && row_begin - band_begin == runs &&
                        std::equal(next_rects_.begin() + static_cast<std::ptrdiff_t>(band_begin),
                                   next_rects_.begin() + static_cast<std::ptrdiff_t>(row_begin),
                                   next_rects_.begin() + static_cast<std::ptrdiff_t>(row_begin),
                                   [](const xcb_rectangle_t& a, const xcb_rectangle_t& b) {
                                     return a.x == b.x && a.width == b.width;
                                   });
      if (same) {
        // The row's own rectangles are dropped and those of the band grow instead. Rows 5, 6 and 7
        // with the same run end as one rectangle at y = 5 with height 3.
        next_rects_.resize(row_begin);
        for (std::size_t i = band_begin; i < row_begin; ++i) ++next_rects_[i].height;
      } else {
        band_begin = row_begin;
      }
      band_end = y + 1;
    }
  }
  // Equal lists are not enough: after a compositor has run the server holds no shape, and shaped_
  // is false to force a new request.
  const bool unchanged =
      shaped_ && next_rects_.size() == shape_rects_.size() &&
      std::equal(next_rects_.begin(), next_rects_.end(), shape_rects_.begin(),
                 [](const xcb_rectangle_t& a, const xcb_rectangle_t& b) {
                   return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
                 });
  if (unchanged) return;
  xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED,
                       window_, 0, 0, static_cast<std::uint32_t>(next_rects_.size()),
                       next_rects_.data());
  // Swapping keeps the memory of both lists for later frames; the old rectangles now in
  // next_rects_ are cleared at the next call.
  shape_rects_.swap(next_rects_);
  shaped_ = true;
}

// Repaints the union of what the last frame covered and what this one covers, so a moved or ended
// shape is erased in the same step. An arrow going from x 10–40 to 100–130 makes the damage reach
// from 10 to 130.
base::Result<void> OverlayWindow::draw(OverlayScene& scene, const LabelFont* font,
                                       Clock::time_point now) {
  if (auto size = check_frame_size(width_, height_, std::size_t{width_} * height_); !size)
    return size;
  // Ripples that are over must go before the pieces are collected; their old area is still in
  // drawn_ and gets cleaned.
  scene.prune(now);
  const std::int64_t w = width_, h = height_;
  scene.parts(font, parts_);
  PixelRect shapes;
  std::size_t kept = 0;
  for (const PixelRect& part : parts_) {
    const PixelRect on_window = part.clipped(w, h);
    if (on_window.empty()) continue;
    shapes = shapes.united(on_window);
    // Compacts the list in place. kept never runs ahead of the piece being read, so no unread
    // piece is overwritten.
    parts_[kept++] = on_window;
  }
  parts_.resize(kept);
  PixelRect damage = shapes.united(drawn_);
  // The window has no background, so the first frame has to supply every pixel.
  if (first_frame_) damage = {0, 0, w, h};
  first_frame_ = false;
  damage = damage.clipped(w, h);
  if (!damage.empty()) {
    paint_damage(cr_, scene, damage, now, font);
    // The shape code and the server both read the memory directly, so cairo's pending drawing must
    // be in it first.
    cairo_surface_flush(surface_);
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
      // A context in error draws nothing more: start afresh.
      cairo_destroy(cr_);
      cr_ = cairo_create(surface_);
    }
  }
  drawn_ = shapes;
  // The shape goes before the picture because the server clips drawing to it. In the other order,
  // pixels in a newly opened area would be dropped and nothing would fill them in.
  apply_shape();
  present(damage);
  return {};
}

// Copies an area of the picture as it stands, without painting. The area is clipped to the window
// so that its corners fit the unsigned request fields.
void OverlayWindow::present(const PixelRect& area) {
  const std::int64_t w = width_, h = height_;
  const PixelRect damage = area.clipped(w, h);
  if (!damage.empty()) {
    // Source and target offsets are equal because picture and window share one origin. The depth
    // of 32 must match the window's.
    xcb_shm_put_image(
        c_, window_, gc_, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
        static_cast<std::uint16_t>(damage.x0), static_cast<std::uint16_t>(damage.y0),
        static_cast<std::uint16_t>(damage.x1 - damage.x0),
        static_cast<std::uint16_t>(damage.y1 - damage.y0), static_cast<std::int16_t>(damage.x0),
        static_cast<std::int16_t>(damage.y0), 32, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, shmseg_, 0);
  }
  empty_input_shape();
  // The server reads the shared picture after the request: the next frame waits for the reply,
  // which also tells whether a compositor runs now.
  bool composited = false;
  if (cm_selection_ != XCB_ATOM_NONE) {
    composited = compositor_runs();
  } else {
    // Any request with a reply will do here: the server handles one connection's requests in
    // order, so the answer means the copy has been carried out.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  // Tested before composited is used, since a lost connection also yields no reply and would look
  // like a compositor that has stopped.
  if (xcb_connection_has_error(c_)) {
    LOG_ERROR(kTarget, "Failed to present buffer: X connection lost");
    return;
  }
  if (composited != composited_) {
    // Set before the call because apply_shape chooses by it. The shape is then removed or built
    // from the pieces of the last frame, and the flush sends it without waiting for the next
    // frame.
    composited_ = composited;
    apply_shape();
    xcb_flush(c_);
  }
}

}  // namespace libquorvane::whiteboard::linux
