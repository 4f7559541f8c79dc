/*
 * Captures one monitor's rectangle by having the X server write it into shared memory that this
 * process maps read-only. create() checks the display, sizes two equal segments and attaches both;
 * frame() then alternates between them, using last_ to tell which one holds the image the caller
 * was last given. The X connection belongs to the display's shared server object, so it stays open
 * for as long as the capturer exists.
 */
#include "libs/pixora/src/common/x11_capturer.h"

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pixora::common {
namespace {

// Takes the error number as a parameter so that a caller can save errno before cleanup calls
// overwrite it.
base::Error system_error(std::string_view call, int error_number) {
  return base::Error(
      fmt::format("{} failed: {} (os error {})", call, std::strerror(error_number), error_number),
      base::ErrorKind::kIo);
}

// Compared block by block, so a changed image is told apart at its first changed block.
bool same_image(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  constexpr std::size_t kBlock = 4096;
  // The last block may be short: 256000 bytes (320x200 at 4 bytes) are 62 full blocks and one of
  // 2048.
  for (std::size_t offset = 0; offset < size; offset += kBlock) {
    if (std::memcmp(a + offset, b + offset, std::min(kBlock, size - offset)) != 0) return false;
  }
  return true;
}

}  // namespace

// The checks run before any segment exists, so those refusals have nothing to undo. Each sends an
// error back instead of a capturer.
base::Result<std::unique_ptr<X11Capturer>> X11Capturer::create(X11Display display) {
  if (!display.server) return base::make_error("The display has no X connection");
  if (auto layout = check_pixel_layout(display.layout); !layout)
    return std::unexpected(layout.error());
  if (display.width == 0 || display.height == 0)
    return base::make_error(
        fmt::format("Cannot capture a monitor of {}x{} pixels", display.width, display.height),
        base::ErrorKind::kInvalidData);
  // Summed as int so the edge cannot wrap in a narrower type. On a 320-wide screen, x = 1 with
  // width 320 gives right = 321 and is refused, while right = 320 still fits.
  const int right = int{display.x} + display.width;
  const int bottom = int{display.y} + display.height;
  if (display.x < 0 || display.y < 0 || right > display.root_width || bottom > display.root_height)
    return base::make_error(
        fmt::format("The monitor {}x{}+{}+{} lies outside its screen of {}x{}", display.width,
                    display.height, display.x, display.y, display.root_width, display.root_height),
        base::ErrorKind::kInvalidData);
  xcb_connection_t* connection = display.server->connection();
  // The returned data is cached by the connection and belongs to it, so it is not freed here.
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
  if (shm == nullptr || !shm->present)
    return base::make_error("The X server has no MIT-SHM extension", base::ErrorKind::kNotFound);

  std::unique_ptr<X11Capturer> capturer(new X11Capturer(std::move(display)));
  // The parameter has been moved from by now, so the size is read from the capturer's own copy.
  const X11Display& d = capturer->display_;
  // The server pads each row of the image it writes (a 16-bit row of an odd width by 2 bytes)
  // and refuses a segment too small for the padded rows.
  capturer->segment_size_ = x11_row_bytes(d.layout, d.width) * std::size_t{d.height};
  for (Segment& segment : capturer->segments_) {
    // The destructor undoes what a failed attach left.
    if (auto attached = capturer->attach(segment); !attached)
      return std::unexpected(attached.error());
  }
  return capturer;
}

// Fills the segment's fields step by step, so that after a failure the destructor can tell from
// them what there is to release.
base::Result<void> X11Capturer::attach(Segment& segment) {
  // Owner access only: no other user on the machine may attach to the screen's pixels.
  segment.shm_id = ::shmget(IPC_PRIVATE, segment_size_, IPC_CREAT | 0600);
  if (segment.shm_id < 0) return std::unexpected(system_error("shmget", errno));
  // Only the server writes the image; this side maps the memory read-only.
  void* address = ::shmat(segment.shm_id, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    // Saved first because the removal below may change errno.
    const int error_number = errno;
    ::shmctl(segment.shm_id, IPC_RMID, nullptr);
    // The segment is already removed, so the destructor must not try it again.
    segment.shm_id = -1;
    return std::unexpected(system_error("shmat", error_number));
  }
  segment.address = static_cast<const std::uint8_t*>(address);

  xcb_connection_t* connection = display_.server->connection();
  segment.seg = xcb_generate_id(connection);
  // The final 0 asks for a writable attachment, which the server needs to store images.
  xcb_void_cookie_t cookie = xcb_shm_attach_checked(connection, segment.seg, segment.shm_id, 0);
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  // A null error alone does not prove success: the check also returns null when the connection has
  // broken, hence the second test.
  if (error != nullptr || xcb_connection_has_error(connection)) {
    const int code = error != nullptr ? error->error_code : -1;
    std::free(error);
    return base::make_error(
        code >= 0
            ? fmt::format("The X server refused the shared-memory segment (X error {})", code)
            : std::string("The X connection failed while attaching the shared-memory segment"),
        base::ErrorKind::kIo);
  }
  // Set only after the server has confirmed, so the destructor sends no detach for an attachment
  // that was refused.
  segment.attached = true;
  // Both sides hold it now: once marked, the segment goes away with the last detach, whichever
  // side ends first and however it ends.
  ::shmctl(segment.shm_id, IPC_RMID, nullptr);
  return {};
}

// Runs before display_ is destroyed, so the connection is still open for the detach requests.
X11Capturer::~X11Capturer() {
  xcb_connection_t* connection = display_.server ? display_.server->connection() : nullptr;
  for (const Segment& segment : segments_) {
    if (segment.attached && connection != nullptr) xcb_shm_detach(connection, segment.seg);
    if (segment.address != nullptr) ::shmdt(segment.address);
    // Already marked after a successful attach; this covers the failed one.
    if (segment.shm_id >= 0) ::shmctl(segment.shm_id, IPC_RMID, nullptr);
  }
  // Detach requests are only queued. Other displays may keep the connection open, and without the
  // flush the server could go on holding the segments.
  if (connection != nullptr) xcb_flush(connection);
}

base::Result<Frame> X11Capturer::frame(std::chrono::nanoseconds /*timeout*/) {
  // The first call uses segment 0. After that, last_ = 0 gives 1 and last_ = 1 gives 0.
  const std::size_t target = last_ ? 1 - *last_ : 0;
  const Segment& segment = segments_[target];
  xcb_connection_t* connection = display_.server->connection();
  xcb_shm_get_image_cookie_t cookie =
      xcb_shm_get_image(connection, display_.root, display_.x, display_.y, display_.width,
                        display_.height, 0xFFFFFFFF, XCB_IMAGE_FORMAT_Z_PIXMAP, segment.seg, 0);
  xcb_generic_error_t* error = nullptr;
  xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(connection, cookie, &error);
  if (error != nullptr || reply == nullptr) {
    // -1 marks a missing reply without an X error, which is reported as a lost connection and not
    // as a refusal.
    const int code = error != nullptr ? error->error_code : -1;
    std::free(error);
    std::free(reply);
    if (code < 0) return base::make_error("The X connection was lost", base::ErrorKind::kIo);
    return base::make_error(
        fmt::format("The X server refused the shared-memory image (X error {})", code),
        base::ErrorKind::kIo);
  }
  const std::uint32_t written = reply->size;
  std::free(reply);
  // A short image would leave bytes of an older one at the end of the segment, so it is not handed
  // out.
  if (written < segment_size_)
    return base::make_error(
        fmt::format("The X server wrote an image of {} bytes, {} expected", written, segment_size_),
        base::ErrorKind::kInvalidData);

  // The first image has nothing to be compared with and is always handed out. When the images are
  // equal last_ stays as it is, so the next call writes over this same target again.
  if (last_ && same_image(segments_[*last_].address, segment.address, segment_size_))
    return std::unexpected(would_block_error());
  last_ = target;
  Frame frame;
  // The division is exact, as the size was built as row bytes times height: 2736 * 769 / 769 =
  // 2736, padding included.
  frame.stride.push_back(segment_size_ / display_.height);
  // The span borrows the segment's memory, so the frame must not be used after the capturer is
  // gone.
  frame.data = std::span<const std::uint8_t>(segment.address, segment_size_);
  frame.width = display_.width;
  frame.height = display_.height;
  frame.pixfmt = display_.pixfmt;
  return frame;
}

}  // namespace pixora::common
