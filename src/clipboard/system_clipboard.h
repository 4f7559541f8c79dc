#pragma once

// The desktop's clipboard objects over this machine's display: one access object (its write
// context shared by every writer), one writer thread for received clipboards and one listener,
// on the Wayland compositor's data-control protocol where $WAYLAND_DISPLAY names one that has it,
// otherwise on X11. The composition root builds one for the process and hands it to the client
// role and the server alike.

#include "src/clipboard/clipboard_access.h"
#include "src/clipboard/clipboard_listener.h"
#include "src/clipboard/clipboard_writer.h"

namespace libquorvane::clipboard {

class SystemClipboard {
 public:
  // Reads the display-server choice for typed text once, here; the writer's thread starts here.
  SystemClipboard();
  SystemClipboard(const SystemClipboard&) = delete;
  SystemClipboard& operator=(const SystemClipboard&) = delete;

  ClipboardAccess& access() { return access_; }
  ClipboardListener& listener() { return listener_; }
  // Writes through access().update_clipboard.
  ClipboardWriter& writer() { return writer_; }

 private:
  ClipboardAccess access_;
  ClipboardListener listener_;
  ClipboardWriter writer_;
};

}  // namespace libquorvane::clipboard
