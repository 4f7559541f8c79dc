#pragma once

// X11 capture through the MIT shared-memory extension: one System V segment per captured monitor,
// filled by the X server with a Z-pixmap image of the monitor's rectangle on every frame() call.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/x11_display.h"

namespace pixora::common {

class X11Capturer final : public Capturer {
 public:
  // Refuses a pixel layout it cannot read right, an empty monitor and one that leaves its screen.
  // Each segment is private to this user (0600), attached with a checked request, and marked for
  // removal as soon as the server holds it, so it dies with the last of the two, even after a kill.
  static base::Result<std::unique_ptr<X11Capturer>> create(X11Display display);
  ~X11Capturer() override;
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;

  // The time-out is not used: the call waits for the server's answer to the image request. An
  // image equal to the last one handed out is "would block"; a refused request is an error.
  // The server writes each image into the segment that does not hold the last one handed out,
  // so a new image is compared in place and never copied, and the frame handed out stays
  // intact until the call after the next.
  base::Result<Frame> frame(std::chrono::nanoseconds timeout) override;

  const X11Display& display() const { return display_; }
  std::size_t segment_size() const { return segment_size_; }
  std::array<int, 2> shm_ids() const { return {segments_[0].shm_id, segments_[1].shm_id}; }

 private:
  struct Segment {
    const std::uint8_t* address = nullptr;
    int shm_id = -1;
    std::uint32_t seg = 0;
    bool attached = false;
  };

  explicit X11Capturer(X11Display display) : display_(std::move(display)) {}
  base::Result<void> attach(Segment& segment);

  X11Display display_;
  std::array<Segment, 2> segments_;
  std::size_t segment_size_ = 0;
  // The segment holding the last image handed out; none before the first.
  std::optional<std::size_t> last_;
};

}  // namespace pixora::common
