#pragma once

// Watches the X server's CLIPBOARD selection through XFIXES owner notifications.

#include <memory>

#include "src/clipboard/clipboard_listener.h"

namespace libquorvane::clipboard {

// Connects to $DISPLAY when run; an error "Failed to initialize clipboard: ..." when it cannot.
std::unique_ptr<ClipboardWatcher> x11_clipboard_watcher();

}  // namespace libquorvane::clipboard
