#pragma once

// The process's clipboard: one access object (its write context shared by every writer), one
// writer thread for received clipboards and one listener, on the Wayland compositor's
// data-control protocol where $WAYLAND_DISPLAY names one that has it, otherwise on X11. The
// display-server choice for typed text is made once, on first use.

#include "src/clipboard/clipboard_access.h"
#include "src/clipboard/clipboard_listener.h"
#include "src/clipboard/clipboard_writer.h"

namespace libquorvane::clipboard {

ClipboardAccess& program_clipboard_access();
ClipboardListener& program_clipboard_listener();
// Writes through program_clipboard_access().update_clipboard.
ClipboardWriter& program_clipboard_writer();

}  // namespace libquorvane::clipboard
