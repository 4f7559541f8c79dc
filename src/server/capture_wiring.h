#pragma once

// The screen-capture pieces of the server as the program runs them: the display and
// window-focus bodies of the standard services, the process's Wayland capture table, the
// capture library's error hook on Wayland and the answers the IPC handler asks about the portal.

#include <functional>
#include <memory>

#include "libs/base/result.h"
#include "src/server/display_service/display_service.h"
#include "src/server/input_service/input_service.h"
#include "src/server/input_service/pointer_mover.h"
#include "src/server/interfaces/displays.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/server.h"
#include "src/server/wayland/wayland_setup.h"
#include "src/server/wayland/wayland_texts.h"

namespace libquorvane::server {

// What the capture side asks of the process's input side: the virtual mouse's range update, a
// pointer mover for the placement of the displays and the portal input's set-up.
struct CaptureInput {
  display_service::MouseResolutionUpdate update_mouse_resolution;
  std::function<std::unique_ptr<input_service::TemporaryMouseMoveHandle>()> pointer_mover;
  std::function<base::Result<void>()> setup_rdp_input;
};

// The composition root hands the input side to the capture side's process-wide objects once,
// before the server starts; until then each of the three fails (the mover moves nothing).
void install_capture_input(CaptureInput input);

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
// session are the display service's and the Wayland capture's, whose relative-pointer set is
// `input`'s (the other steps go to `rest`).
std::shared_ptr<interfaces::Displays> capture_displays_port();
std::shared_ptr<interfaces::SessionTeardown> capture_session_teardown(
    std::shared_ptr<interfaces::SessionTeardown> rest, input_service::InputService& input);

// The virtual mouse's range update on Wayland, the installed input side's.
display_service::MouseResolutionUpdate uinput_mouse_resolution_update();

// The operating system's name and version from os-release (NAME, VERSION_ID), read once.
wayland::OsNameAndVersion os_name_and_version();

}  // namespace libquorvane::server
