#pragma once

// The clipboard access layer and the clipboard-change watcher on a Wayland desktop, through the
// compositor's data-control protocol (ext_data_control_v1 or zwlr_data_control_v1). Where
// $WAYLAND_DISPLAY is unset, or the compositor has no seat or no data-control protocol, both use
// the X11 layer instead. Formats are named as wayland_mime.h says. Written content is served by a
// thread of the context, so writes return once the compositor has taken the new selection; reads
// from other programs stop at kWaylandReadLimit.

#include <chrono>
#include <memory>

#include "src/clipboard/clipboard_access.h"
#include "src/clipboard/clipboard_listener.h"

namespace libquorvane::clipboard {

// How long a read waits for another program's data: for its first byte (a program that sends
// nothing in time holds the clipboard: "occupied"), and for the whole content.
inline constexpr auto kWaylandFirstByteWait = std::chrono::milliseconds(1000);
inline constexpr auto kWaylandContentWait = std::chrono::milliseconds(5000);

// Contexts on the Wayland compositor only; fails without a compositor with data-control.
std::shared_ptr<ClipboardBackend> wayland_clipboard_backend();

// Contexts on the Wayland compositor when $WAYLAND_DISPLAY is set and it has data-control,
// otherwise `fallback`'s.
std::shared_ptr<ClipboardBackend> wayland_or_fallback_backend(
    std::shared_ptr<ClipboardBackend> fallback);

// Watches the Wayland compositor's selection when $WAYLAND_DISPLAY is set; when the compositor
// cannot be used ("Failed to start wayland: ..., fall back to x11" on standard output) or its
// set-up fails ("Wayland clipboard listener initialization failed after probe succeeded: ....
// Falling back to X11." on standard error), it runs `fallback`'s watcher instead.
std::unique_ptr<ClipboardWatcher> wayland_clipboard_watcher(WatcherFactory fallback);

}  // namespace libquorvane::clipboard
