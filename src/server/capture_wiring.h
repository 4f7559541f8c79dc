#pragma once

// The screen-capture pieces of the server as the program runs them: the display and
// window-focus bodies of the standard services, the process's Wayland capture table, the
// capture library's error hook on Wayland and the answers the IPC handler asks about the portal.

#include <memory>

#include "src/server/display_service/display_service.h"
#include "src/server/interfaces/displays.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/server.h"
#include "src/server/wayland/wayland_setup.h"
#include "src/server/wayland/wayland_texts.h"

namespace libquorvane::server {

// The process's display service, over the real program's sources and the input side's update of
// the virtual mouse's range.
display_service::DisplayService& process_display_service();

// Fills the "display" and "window_focus" bodies.
void fill_capture_bodies(StandardServiceDeps& deps);

// The process's Wayland capture table over the desktop portal, PipeWire and the compositor.
wayland::WaylandCapture& wayland_capture();

// Installs the Wayland error hook into the capture library when the display server is not X11;
// returns whether it did.
bool install_wayland_capture_error_hook();

// "a portal session is held" and the release of the stored portal state.
bool portal_session_held();
void portal_state_release_task();

// The connection's views of the capture side, for the composition root to hand to the
// connection: the shared display list, and a session teardown whose resolution table and portal
// session are the display service's and the Wayland capture's (the other steps go to `rest`).
std::shared_ptr<interfaces::Displays> capture_displays_port();
std::shared_ptr<interfaces::SessionTeardown> capture_session_teardown(
    std::shared_ptr<interfaces::SessionTeardown> rest);

// The virtual mouse's range update on Wayland: the ranges to the root service, then the refresh
// of the input library's uinput mouse under its lock.
display_service::MouseResolutionUpdate uinput_mouse_resolution_update();

// The operating system's name and version from os-release (NAME, VERSION_ID), read once.
wayland::OsNameAndVersion os_name_and_version();

}  // namespace libquorvane::server
