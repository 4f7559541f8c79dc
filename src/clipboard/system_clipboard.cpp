#include "src/clipboard/system_clipboard.h"

#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "src/clipboard/wayland_clipboard.h"
#include "src/clipboard/x11_clipboard.h"
#include "src/clipboard/x11_clipboard_watcher.h"

namespace libquorvane::clipboard {

SystemClipboard::SystemClipboard()
    : access_(wayland_or_fallback_backend(x11_clipboard_backend()),
              base::platform::linux::detect_display_server() == "wayland"),
      listener_([] { return wayland_clipboard_watcher(x11_clipboard_watcher); }),
      writer_([this](const std::vector<vqz::Clipboard>& clipboards, bool is_client) {
        access_.update_clipboard(clipboards, is_client);
      }) {}

}  // namespace libquorvane::clipboard
