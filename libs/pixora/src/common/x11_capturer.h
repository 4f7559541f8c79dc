#pragma once

// X11 capture through the MIT shared-memory extension: one System V segment per captured monitor,
// filled by the X server with a Z-pixmap image of the monitor's rectangle on every frame() call.

#include <memory>

#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/x11_display.h"

namespace pixora::common {

class X11Capturer final : public Capturer {
 public:
  // Refuses a pixel layout it cannot read right, an empty monitor and one that leaves its screen.
  // The segment is private to this user (0600), attached with a checked request, and marked for
  // removal as soon as the server holds it, so it dies with the last of the two, even after a kill.
  static base::Result<std::unique_ptr<X11Capturer>> create(X11Display display);
  ~X11Capturer() override;
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;

  // The time-out is not used: the call waits for the server's answer to the image request. An
  // image equal to the last one handed out is "would block"; a refused request is an error.
  base::Result<Frame> frame(std::chrono::nanoseconds timeout) override;

  const X11Display& display() const { return display_; }
  std::size_t segment_size() const { return segment_size_; }
  int shm_id() const { return shm_id_; }

 private:
  explicit X11Capturer(X11Display display) : display_(std::move(display)) {}

  X11Display display_;
  FrameHistory history_;
  const std::uint8_t* segment_address_ = nullptr;
  std::size_t segment_size_ = 0;
  int shm_id_ = -1;
  std::uint32_t shm_seg_ = 0;
  bool attached_ = false;
};

}  // namespace pixora::common
