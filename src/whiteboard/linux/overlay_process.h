#pragma once

// The overlay process ("--whiteboard"): an X11 client (through Xwayland on a Wayland desktop)
// that shows the peers' pointers in one transparent, click-through dock window spanning every
// display. A poll() loop serves the X connection, an eventfd that wakes it for every event the
// IPC thread hands over, and a timerfd that paces the frames while a click ripple fades. It
// draws only on a change and presents only the damaged rectangle, through MIT-SHM; at rest no
// frame is drawn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/whiteboard/linux/overlay_scene.h"
#include "src/whiteboard/server/whiteboard_ipc.h"

namespace libquorvane::whiteboard::linux {

// What a run can be watched by (tests, benchmarks).
struct OverlayStats {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint32_t> window{0};  // the overlay window, once it exists
  std::atomic<bool> listening{false};    // the IPC endpoint is open
};

struct OverlayOptions {
  std::string postfix = std::string(server::kWhiteboardPostfix);
  // The overlay ends when no client has connected this long after its start.
  std::chrono::milliseconds idle_limit{30'000};
  // The shortest time between two frames (about 60 Hz).
  std::chrono::milliseconds frame_interval{16};
  OverlayStats* stats = nullptr;
  // Whether the desktop is X11 (else Wayland); the process's display server when not set.
  std::function<bool()> x11;
};

// The bounding rectangle of the displays, in signed 32-bit arithmetic as the list gives them.
struct DisplayBox {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct DisplayRect {
  std::int32_t left = 2147483647, top = 2147483647, right = -2147483647 - 1,
               bottom = -2147483647 - 1;
};
DisplayRect displays_rect(const std::vector<DisplayBox>& displays);

// Runs the overlay to its end on the calling thread.
void whiteboard_process_main(const OverlayOptions& options = {});

}  // namespace libquorvane::whiteboard::linux
