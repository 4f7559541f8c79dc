#pragma once

// The computer's camera as one more video source: the camera list (as display records for the
// peer), a camera's resolution, and the capturer that turns its frames into RGBA frames.
//
// Only one camera is offered: index 0 when present, else the first one listed. Cameras are
// reached through the V4L2 layer of v4l2.h; a Cameras object holds the layer's system calls and
// the list; the server's capture owns the one over the kernel's calls, each test one over a fake
// device.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "libs/base/result.h"
#include "libs/pixora/src/common/camera_frame.h"
#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/common/v4l2.h"
#include "proto/message.pb.h"

namespace pixora::common {

class CameraCapturer;

class Cameras {
 public:
  explicit Cameras(V4l2Syscalls& sys = system_v4l2_syscalls()) : sys_(sys) {}
  Cameras(const Cameras&) = delete;
  Cameras& operator=(const Cameras&) = delete;

  // Lists the cameras afresh and rebuilds the list: one entry, the chosen camera at its
  // resolution under the name of the camera listed first. "Query cameras error: {}" (the list
  // kept), "No camera found" or the open error (the list left empty).
  base::Result<std::vector<vqz::DisplayInfo>> refresh();
  // A copy of the list (maybe empty).
  std::vector<vqz::DisplayInfo> list() const;
  // Opens the camera just long enough to read its size.
  base::Result<vqz::Resolution> resolution(std::uint32_t index);
  // "create camera{} error:  {}" on failure.
  base::Result<std::unique_ptr<V4l2Camera>> open(const CameraIndex& index);
  // The capturer of the camera with that index.
  base::Result<std::unique_ptr<CameraCapturer>> capturer(std::uint32_t index);

 private:
  V4l2Syscalls& sys_;
  mutable std::mutex mutex_;
  std::vector<vqz::DisplayInfo> list_;
};

// Frames of one open camera as RGBA frames. frame() waits for the camera's next frame (the
// time-out is not used; after 2 s without one it reports "would block", so its caller is never
// held for ever); an image equal to the last one handed out is "would block" too. A failed
// stream is opened again on the next call.
class CameraCapturer final : public Capturer {
 public:
  explicit CameraCapturer(std::unique_ptr<V4l2Camera> camera) : camera_(std::move(camera)) {}
  base::Result<Frame> frame(std::chrono::nanoseconds timeout) override;

 private:
  std::unique_ptr<V4l2Camera> camera_;
  std::vector<std::uint8_t> raw_;
  std::vector<std::uint8_t> current_;
  FrameHistory previous_;
};

}  // namespace pixora::common
