#include "libs/pixora/src/common/x11_capturer.h"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pixora::common {
namespace {

base::Error system_error(std::string_view call, int error_number) {
  return base::Error(
      fmt::format("{} failed: {} (os error {})", call, std::strerror(error_number), error_number),
      base::ErrorKind::kIo);
}

}  // namespace

base::Result<std::unique_ptr<X11Capturer>> X11Capturer::create(X11Display display) {
  if (!display.server) return base::make_error("The display has no X connection");
  if (auto layout = check_pixel_layout(display.layout); !layout)
    return std::unexpected(layout.error());
  if (display.width == 0 || display.height == 0)
    return base::make_error(
        fmt::format("Cannot capture a monitor of {}x{} pixels", display.width, display.height),
        base::ErrorKind::kInvalidData);
  const int right = int{display.x} + display.width;
  const int bottom = int{display.y} + display.height;
  if (display.x < 0 || display.y < 0 || right > display.root_width || bottom > display.root_height)
    return base::make_error(
        fmt::format("The monitor {}x{}+{}+{} lies outside its screen of {}x{}", display.width,
                    display.height, display.x, display.y, display.root_width, display.root_height),
        base::ErrorKind::kInvalidData);
  xcb_connection_t* connection = display.server->connection();
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  if (shm == nullptr || !shm->present)
    return base::make_error("The X server has no MIT-SHM extension", base::ErrorKind::kNotFound);

  std::unique_ptr<X11Capturer> capturer(new X11Capturer(std::move(display)));
  const X11Display& d = capturer->display_;
  capturer->segment_size_ =
      std::size_t{d.width} * pixfmt_bytes_per_pixel(d.pixfmt) * std::size_t{d.height};

  // Owner access only: no other user on the machine may attach to the screen's pixels.
  capturer->shm_id_ = ::shmget(IPC_PRIVATE, capturer->segment_size_, IPC_CREAT | 0600);
  if (capturer->shm_id_ < 0) return std::unexpected(system_error("shmget", errno));
  void* address = ::shmat(capturer->shm_id_, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    const int error_number = errno;
    ::shmctl(capturer->shm_id_, IPC_RMID, nullptr);
    capturer->shm_id_ = -1;
    return std::unexpected(system_error("shmat", error_number));
  }
  capturer->segment_address_ = static_cast<const std::uint8_t*>(address);

  capturer->shm_seg_ = xcb_generate_id(connection);
  xcb_void_cookie_t cookie =
      xcb_shm_attach_checked(connection, capturer->shm_seg_, capturer->shm_id_, 0);
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  if (error != nullptr || xcb_connection_has_error(connection)) {
    const int code = error != nullptr ? error->error_code : -1;
    std::free(error);
    // The destructor unmaps and removes the segment; nothing is attached to detach.
    return base::make_error(
        code >= 0
            ? fmt::format("The X server refused the shared-memory segment (X error {})", code)
            : std::string("The X connection failed while attaching the shared-memory segment"),
        base::ErrorKind::kIo);
  }
  capturer->attached_ = true;
  // Both sides hold it now: once marked, the segment goes away with the last detach, whichever
  // side ends first and however it ends.
  ::shmctl(capturer->shm_id_, IPC_RMID, nullptr);
  return capturer;
}

X11Capturer::~X11Capturer() {
  xcb_connection_t* connection = display_.server ? display_.server->connection() : nullptr;
  if (attached_ && connection != nullptr) {
    xcb_shm_detach(connection, shm_seg_);
    xcb_flush(connection);
  }
  if (segment_address_ != nullptr) ::shmdt(segment_address_);
  // Already marked after a successful attach; this covers the failed one.
  if (shm_id_ >= 0) ::shmctl(shm_id_, IPC_RMID, nullptr);
}

base::Result<Frame> X11Capturer::frame(std::chrono::nanoseconds /*timeout*/) {
  xcb_connection_t* connection = display_.server->connection();
  xcb_shm_get_image_cookie_t cookie =
      xcb_shm_get_image(connection, display_.root, display_.x, display_.y, display_.width,
                        display_.height, 0xFFFFFFFF, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0);
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(connection, cookie, &error);
  if (error != nullptr || reply == nullptr) {
    const int code = error != nullptr ? error->error_code : -1;
    std::free(error);
    std::free(reply);
    // An old image in the segment would otherwise pass for "unchanged" forever.
    if (code < 0) return base::make_error("The X connection was lost", base::ErrorKind::kIo);
    return base::make_error(
        fmt::format("The X server refused the shared-memory image (X error {})", code),
        base::ErrorKind::kIo);
  }
  const std::uint32_t written = reply->size;
  std::free(reply);
  if (written < segment_size_)
    return base::make_error(
        fmt::format("The X server wrote an image of {} bytes, {} expected", written, segment_size_),
        base::ErrorKind::kInvalidData);

  std::span<const std::uint8_t> image(segment_address_, segment_size_);
  if (!history_.observe(image)) return std::unexpected(would_block_error());
  Frame frame;
  frame.stride.push_back(segment_size_ / display_.height);
  frame.data = image;
  frame.width = display_.width;
  frame.height = display_.height;
  frame.pixfmt = display_.pixfmt;
  return frame;
}

}  // namespace pixora::common
