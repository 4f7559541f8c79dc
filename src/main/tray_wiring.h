#pragma once

// The "--tray" role: the tray over GTK with the program's mark, its menu texts, the main
// window's start and the service's removal.

namespace quorvane {

// Runs the tray; answers the exit code the process ends with.
int run_tray();

}  // namespace quorvane
