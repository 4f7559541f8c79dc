#pragma once

// The process's clipboard: one access object (its write context shared by every writer), one
// writer thread for received clipboards and one listener, all on the desktop's X11 clipboard.
// The display-server choice is made once, on first use.

#include "src/clipboard/clipboard_access.h"
#include "src/clipboard/clipboard_listener.h"
#include "src/clipboard/clipboard_writer.h"

namespace libquorvane::clipboard {

ClipboardAccess& program_clipboard_access();
ClipboardListener& program_clipboard_listener();
// Writes through program_clipboard_access().update_clipboard.
ClipboardWriter& program_clipboard_writer();

}  // namespace libquorvane::clipboard
