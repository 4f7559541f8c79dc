#include "src/server/clipboard_service/clipboard_service.h"

#include <boost/asio/io_context.hpp>
#include <utility>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::server::clipboard_service {
namespace {

constexpr const char* kTarget = "libquorvane::server::clipboard_service";

using clipboard::ClipboardListenerEvent;
using Kind = ClipboardListenerEvent::Kind;

// The next event within `limit`; nullopt on a time-out, `closed` set when no sender is left.
// The thread sleeps until the event, the close or the end of `limit`.
std::optional<ClipboardListenerEvent> next_event(
    vqz_common::runtime::ChannelReceiver<ClipboardListenerEvent>& events,
    std::chrono::milliseconds limit, bool& closed) {
  auto event = events.receive_blocking_for(limit);
  if (!event) closed = events.closed();
  return event;
}

bool is_injection(clipboard::ClipboardAccess& access, const vqz::MultiClipboards& clipboards) {
  for (const auto& clipboard : clipboards.clipboards) {
    if (access.is_recent_wayland_injection(clipboard)) return true;
  }
  return false;
}

}  // namespace

base::Result<void> clipboard_service_run(const service::PlainServiceHandle& handle,
                                         const ClipboardServiceDeps& deps) {
  auto& listener = *deps.listener;
  auto& access = *deps.access;
  const std::string name = handle.record().name();
  // Only the waits of this run use the executor; nothing runs on it.
  boost::asio::io_context io;
  auto channel =
      vqz_common::runtime::make_unbounded_channel<ClipboardListenerEvent>(io.get_executor());
  auto opened = access.create_clipboard_context();
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<clipboard::ClipboardContext> context = std::move(*opened);
  auto subscribed = listener.subscribe(name, std::move(channel.sender));
  if (!subscribed) {
    // The entry stays registered by a failed start: take it out, so no thread is left for it.
    listener.unsubscribe(name);
    return std::unexpected(subscribed.error());
  }
  auto& events = channel.receiver;
  // An event other than a change, met while the queued changes were taken: the next turn's.
  std::optional<ClipboardListenerEvent> held;
  for (;;) {
    if (!handle.record().is_ready()) break;
    bool closed = false;
    auto event =
        held ? std::exchange(held, std::nullopt) : next_event(events, deps.receive_timeout, closed);
    if (closed) {
      LOG_ERROR(kTarget, "Clipboard listener disconnected");
      break;
    }
    if (!event) continue;
    if (event->kind == Kind::kStopped) {
      LOG_DEBUG(kTarget, "Clipboard listener stopped");
      break;
    }
    if (event->kind == Kind::kFailed) {
      // A failed run leaves no subscription (and so no listener thread) behind either.
      listener.unsubscribe(name);
      return base::make_error("Clipboard listener stopped with error: " + event->error);
    }
    // The changes queued while the last read ran are all answered by this one read of the
    // clipboard as it is now: writes faster than reads (a peer's flood of updates) neither pile
    // up events without end nor send the same content once for each of them.
    while (auto queued = events.try_receive()) {
      if (queued->kind != Kind::kChanged) {
        held = std::move(queued);
        break;
      }
    }
    auto content = access.get_clipboard_content(context, false);
    if (!content) continue;
    if (access.is_wayland() && is_injection(access, content->clipboards)) {
      LOG_DEBUG(kTarget, "Skip clipboard sync for recent Wayland keyboard injection");
      continue;
    }
    handle.send_to_all(std::move(content->message));
  }
  listener.unsubscribe(name);
  return {};
}

std::function<base::Result<void>(service::PlainServiceHandle, std::any&)> clipboard_service_body(
    ClipboardServiceDeps deps) {
  return [deps](service::PlainServiceHandle handle, std::any&) {
    return clipboard_service_run(handle, deps);
  };
}

}  // namespace libquorvane::server::clipboard_service
