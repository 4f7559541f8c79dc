#pragma once

// The root service's picture of the desktop session that owns the local screen: refreshed on
// every turn of the service's watch loop, read when the per-user server is started inside it.

#include <string>

namespace libquorvane::platform::linux {

struct DesktopSession {
  std::string sid;       // login session id; empty while no graphical session is active
  std::string username;  // the session's user
  std::string uid;       // that user's id, as text
  std::string protocol;  // display-server kind: "x11", "wayland" or what loginctl names
  std::string display;   // DISPLAY, such as ":0"
  std::string xauth;     // XAUTHORITY
  std::string home;      // the user's home folder
  std::string dbus_session_bus_address;  // DBUS_SESSION_BUS_ADDRESS (Wayland sessions)
  std::string wayland_display;           // WAYLAND_DISPLAY (Wayland sessions)

  // The display manager's own login screen rather than a user's desktop.
  bool is_greeter() const { return username == "gdm" || username == "sddm"; }
};

}  // namespace libquorvane::platform::linux
