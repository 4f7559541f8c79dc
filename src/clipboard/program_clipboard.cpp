#include "src/clipboard/program_clipboard.h"

#include "libs/base/display_server.h"
#include "src/clipboard/wayland_clipboard.h"
#include "src/clipboard/x11_clipboard.h"
#include "src/clipboard/x11_clipboard_watcher.h"

namespace libquorvane::clipboard {

ClipboardAccess& program_clipboard_access() {
  static ClipboardAccess* access =
      new ClipboardAccess(wayland_or_fallback_backend(x11_clipboard_backend()),
                          base::detect_display_server() == "wayland");
  return *access;
}

ClipboardListener& program_clipboard_listener() {
  static ClipboardListener* listener =
      new ClipboardListener([] { return wayland_clipboard_watcher(x11_clipboard_watcher); });
  return *listener;
}

ClipboardWriter& program_clipboard_writer() {
  static ClipboardWriter* writer =
      new ClipboardWriter([](const std::vector<vqz::Clipboard>& clipboards, bool is_client) {
        program_clipboard_access().update_clipboard(clipboards, is_client);
      });
  return *writer;
}

}  // namespace libquorvane::clipboard
