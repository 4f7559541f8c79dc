#pragma once

// The overlay that draws the peer's own cursor on this desktop (a client of the whiteboard
// overlay, named by the connection), and what it needs of the display server: X11, or a running
// Xwayland under Wayland.

#include <memory>
#include <string>

namespace libquorvane::server::interfaces {

class CursorOverlay {
 public:
  virtual ~CursorOverlay() = default;
  // The desktop runs on X11 (decided once per process).
  virtual bool is_x11() = 0;
  // A running Xwayland can host the overlay (tested at each call).
  virtual bool xwayland_available() = 0;
  // Starts the overlay client `name` on a thread of its own and registers it under that name.
  virtual void start(const std::string& name) = 0;
  // Ends the client registered under `name`, if any.
  virtual void end(const std::string& name) = 0;
};

}  // namespace libquorvane::server::interfaces
