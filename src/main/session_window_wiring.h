#pragma once

// The session window of the program ("--connect", "--play", "--rdp", "--port-forward",
// "--file-transfer"): the engine loaded by its search, one window with the session page, whose
// handler owns the session; the session's attempts run the session runner on the process's
// client objects and draw on the window's page.

#include <string>
#include <vector>

#include "libs/base/result.h"
#include "src/main/client_wiring.h"
#include "src/ui/remote/session_handler.h"

namespace quorvane {

// Loads the engine (the one beside the executable first, else the installed one), starts GTK and
// runs the session window `args` ask for until it closes. An engine that cannot be loaded or
// started is the error.
base::Result<void> open_session_window(const std::vector<std::string>& args, ClientWiring& client);

// What the window's session handlers get of this process besides their runner: the sessions'
// surroundings (the keyboard, stream threads and TLS memory of `client_objects`, which outlives
// them), the screenshots and clipboard the window controls, and the page's texts in the user's
// language (the local option "lang", else the system's locale).
libquorvane::ui::remote::SessionHandlerDeps session_window_handler_deps(
    ClientWiring& client_objects);

}  // namespace quorvane
