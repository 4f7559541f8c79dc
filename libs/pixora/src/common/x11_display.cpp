/*
 * Lists the monitors of every screen of the X server named by the environment, and describes how
 * each screen's pixels are laid out in memory. x11_display_list() opens one connection and stores
 * it in every display it returns, so the connection closes when the last holder lets go. Monitors
 * with an unsupported layout are still listed; check_pixel_layout() is what refuses them, and
 * x11_row_bytes() gives the padded row size for a layout.
 */
#include "libs/pixora/src/common/x11_display.h"

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "libs/base/utf8_text.h"
#include "libs/pixora/src/common/randr_monitors.h"

namespace pixora::common {

// Takes ownership of the connection, which must be a working one. The setup data belongs to the
// connection and is valid only until the disconnect.
X11Server::X11Server(xcb_connection_t* connection)
    : connection_(connection), setup_(xcb_get_setup(connection)) {}

X11Server::~X11Server() { xcb_disconnect(connection_); }

// Both depth and masks must match, since bits per pixel alone do not settle the format: a depth 30
// screen may also use 32 bits per pixel, but with wider colour masks.
base::Result<void> check_pixel_layout(const X11PixelLayout& layout) {
  const bool bgra = layout.bits_per_pixel == 32 && (layout.depth == 24 || layout.depth == 32) &&
                    layout.red_mask == 0xFF0000 && layout.green_mask == 0xFF00 &&
                    layout.blue_mask == 0xFF;
  const bool rgb565 = layout.bits_per_pixel == 16 && layout.depth == 16 &&
                      layout.red_mask == 0xF800 && layout.green_mask == 0x7E0 &&
                      layout.blue_mask == 0x1F;
  const bool pad = layout.scanline_pad == 8 || layout.scanline_pad == 16 ||
                   layout.scanline_pad == 32 || layout.scanline_pad == 64;
  if ((bgra || rgb565) && layout.lsb_first && pad) return {};
  return base::make_error(
      fmt::format("Unsupported X11 pixel layout: depth {}, {} bits per pixel, masks {:#x}/{:#x}/"
                  "{:#x}{}{}; only 32-bit BGRA with 8-bit masks and 16-bit RGB565 are captured",
                  layout.depth, layout.bits_per_pixel, layout.red_mask, layout.green_mask,
                  layout.blue_mask, layout.lsb_first ? "" : ", most significant byte first",
                  pad ? "" : fmt::format(", rows padded to {} bits", layout.scanline_pad)),
      base::ErrorKind::kInvalidData);
}

std::size_t x11_row_bytes(const X11PixelLayout& layout, std::size_t width) {
  // A pad of 0 counts as whole bytes, which keeps the division below valid.
  const std::size_t pad = layout.scanline_pad == 0 ? 8 : layout.scanline_pad;
  const std::size_t bits = width * layout.bits_per_pixel;
  // Rounds up to a whole number of pads. For 1367 pixels of 16 bits and a pad of 32: 21872 bits
  // become 684 * 32 = 21888, or 2736 bytes.
  return (bits + pad - 1) / pad * pad / 8;
}

namespace {

// Owns a reply that xcb allocated with malloc and frees it at the end of the scope; null is
// allowed. Keep it in one place and do not copy it, because each copy would free the same pointer.
template <class T>
struct Freed {
  T* reply;
  ~Freed() { std::free(reply); }
  T* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

// Joins two sources: the pixmap formats give the bits per pixel and row padding for the depth, and
// the root window's visual gives the colour masks. Where nothing matches, the fields keep their
// defaults.
X11PixelLayout pixel_layout(const xcb_setup_t* setup, const xcb_screen_t* screen,
                            std::uint8_t depth) {
  X11PixelLayout layout;
  layout.depth = depth;
  layout.lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
       xcb_format_next(&formats)) {
    if (formats.data->depth == depth) {
      layout.bits_per_pixel = formats.data->bits_per_pixel;
      layout.scanline_pad = formats.data->scanline_pad;
    }
  }
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
         xcb_visualtype_next(&visuals)) {
      // The root visual may sit under any of the screen's depths, so all of them are searched by
      // its id.
      if (visuals.data->visual_id != screen->root_visual) continue;
      layout.red_mask = visuals.data->red_mask;
      layout.green_mask = visuals.data->green_mask;
      layout.blue_mask = visuals.data->blue_mask;
    }
  }
  return layout;
}

// Gives an empty name for atom 0, a failed request, an empty name or one with a NUL byte, so a
// nameless monitor is still listed.
std::string atom_name(xcb_connection_t* connection, std::uint32_t atom) {
  if (atom == 0) return {};
  Freed<xcb_get_atom_name_reply_t> reply{
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr)};
  if (!reply) return {};
  const int length = xcb_get_atom_name_name_length(reply.reply);
  if (length <= 0) return {};
  // The name in the reply has no terminating NUL, so its length must be passed along.
  std::string_view bytes(xcb_get_atom_name_name(reply.reply), static_cast<std::size_t>(length));
  if (bytes.find('\0') != std::string_view::npos) return {};
  return base::utf8_lossy(bytes);
}

}  // namespace

base::Result<std::vector<X11Display>> x11_display_list() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    // xcb_connect returns an object even when it fails, and that object must be released too.
    xcb_disconnect(connection);
    return base::make_error("connection refused", base::ErrorKind::kIo);
  }
  // From here on the shared server closes the connection, also on the early error returns below.
  auto server = std::make_shared<X11Server>(connection);
  std::vector<X11Display> displays;
  for (auto screens = xcb_setup_roots_iterator(server->setup()); screens.rem;
       xcb_screen_next(&screens)) {
    const xcb_screen_t* screen = screens.data;
    xcb_generic_error_t* error = nullptr;
    // The 1 asks for active monitors only.
    Freed<xcb_randr_get_monitors_reply_t> reply{xcb_randr_get_monitors_reply(
        connection, xcb_randr_get_monitors_unchecked(connection, screen->root, 1), &error)};
    std::free(error);
    if (!reply)
      return base::make_error("The X server does not list its RandR monitors",
                              base::ErrorKind::kNotFound);
    // An X reply is 32 bytes plus `length` units of 4 bytes, so a length of 6 makes 56 bytes. The
    // parser gets exactly that range.
    const std::size_t reply_bytes = 32 + std::size_t{reply->length} * 4;
    auto monitors =
        parse_randr_monitors({reinterpret_cast<const std::uint8_t*>(reply.reply), reply_bytes});
    // A reply that cannot be parsed on one screen fails the whole listing, not just that screen.
    if (!monitors) return std::unexpected(monitors.error());
    for (const RandrMonitor& monitor : *monitors) {
      X11Display display;
      display.name = atom_name(connection, monitor.name_atom);
      display.x = monitor.x;
      display.y = monitor.y;
      display.width = monitor.width;
      display.height = monitor.height;
      display.root = screen->root;
      display.root_width = screen->width_in_pixels;
      display.root_height = screen->height_in_pixels;
      Freed<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(
          connection, xcb_get_geometry_unchecked(connection, screen->root), nullptr)};
      // The depth comes from the root window itself; the setup's value is used only if that query
      // fails.
      const std::uint8_t depth = geometry ? geometry->depth : screen->root_depth;
      // Only a label chosen by depth: depths 8, 15 and 30 also get kBGRA here, and it is the
      // layout that gets them refused when a capturer is created.
      display.pixfmt = depth == 16 ? Pixfmt::kRGB565LE : Pixfmt::kBGRA;
      display.layout = pixel_layout(server->setup(), screen, depth);
      display.server = server;
      displays.push_back(std::move(display));
    }
  }
  return displays;
}

}  // namespace pixora::common
