#pragma once

// This process's role, read once from its own command line.
namespace base::platform {

// The second argument is "--server".
bool is_server_role();
// No second argument, or one that does not start with "--".
bool is_main_window_role();

}  // namespace base::platform
