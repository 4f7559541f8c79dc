#include "src/clipboard/initial_sync.h"

#include "libs/vqz_common/log/log.h"

namespace libquorvane::clipboard {
namespace {
constexpr const char* kTarget = "libquorvane::clipboard";
}  // namespace

InitialSyncResult initial_clipboard_sync(ClipboardAccess& access, ClipboardListener& listener,
                                         const std::function<bool()>& permitted,
                                         bool peer_takes_multi) {
  InitialSyncResult result;
  result.generation = listener.clipboard_change_count();
  if (!permitted()) return result;
  if (!listener.is_listener_ready()) {
    LOG_ERROR(kTarget, "Cannot read initial clipboard before the listener is ready");
    return result;
  }
  auto opened = access.create_clipboard_context();
  if (!opened) {
    LOG_ERROR(kTarget, "Failed to create clipboard context for initial sync: {}",
              opened.error().message());
    return result;
  }
  std::unique_ptr<ClipboardContext> context = std::move(*opened);
  auto content = access.get_clipboard_content(context, true);
  if (!content || content->clipboards.clipboards.empty()) return result;
  std::optional<vqz::Message> message;
  if (peer_takes_multi) {
    message = std::move(content->message);
  } else {
    for (auto& clipboard : content->clipboards.clipboards) {
      if (clipboard.format == vqz::ClipboardFormat::Text) {
        message.emplace();
        message->set_clipboard(std::move(clipboard));
        break;
      }
    }
  }
  if (!message || !permitted()) return result;
  result.message = std::move(message);
  return result;
}

}  // namespace libquorvane::clipboard
