#pragma once

// An X11 monitor as a capture target and the X connection its listing shares.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/pixfmt.h"

struct xcb_connection_t;
struct xcb_setup_t;

namespace pixora::common {

// The X connection of one listing, shared by its displays and the capturers built from them;
// closed when the last holder lets go.
class X11Server {
 public:
  explicit X11Server(xcb_connection_t* connection);
  ~X11Server();
  X11Server(const X11Server&) = delete;
  X11Server& operator=(const X11Server&) = delete;

  xcb_connection_t* connection() const { return connection_; }
  const xcb_setup_t* setup() const { return setup_; }

 private:
  xcb_connection_t* connection_;
  const xcb_setup_t* setup_;
};

// How the server lays out the pixels of a screen's root window: what capture checks before it
// reads an image, so that only layouts it reads right are ever handed out.
struct X11PixelLayout {
  std::uint8_t depth = 0;
  std::uint8_t bits_per_pixel = 0;
  // The bits every row of a Z-pixmap image is padded to (32 on most servers): a 16-bit row of
  // an odd width ends 2 bytes after its last pixel.
  std::uint8_t scanline_pad = 32;
  std::uint32_t red_mask = 0;
  std::uint32_t green_mask = 0;
  std::uint32_t blue_mask = 0;
  bool lsb_first = true;  // image byte order
};

// Accepts 32 bits per pixel with the 8-bit masks of BGRA (depth 24 or 32) and 16 bits with the
// 5-6-5 masks of RGB565 (depth 16), both least significant byte first, rows padded to 8, 16, 32
// or 64 bits. Anything else is an error naming the depth.
base::Result<void> check_pixel_layout(const X11PixelLayout& layout);

// The bytes of one row of `width` pixels in a Z-pixmap image of the layout, padding included.
std::size_t x11_row_bytes(const X11PixelLayout& layout, std::size_t width);

struct X11Display {
  std::string name;  // the RandR monitor name, possibly empty
  std::shared_ptr<X11Server> server;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t root = 0;
  Pixfmt pixfmt{};
  X11PixelLayout layout;
  // The root window's size: a monitor must lie inside it to be captured.
  std::uint16_t root_width = 0;
  std::uint16_t root_height = 0;
};

}  // namespace pixora::common

namespace pixora::common {

// The RandR monitors of every screen of the X server that DISPLAY names, all monitors of the
// first screen first, each in reply order, sharing one new connection. A server that cannot be
// reached is the error "connection refused"; one without the RandR monitor request an error.
base::Result<std::vector<X11Display>> x11_display_list();

}  // namespace pixora::common
