#pragma once

// The clipboard access layer on X11. Formats on the desktop: text as UTF8_STRING (also offered
// as "text/plain;charset=utf-8" and STRING), HTML "text/html", RTF "text/rtf", PNG "image/png",
// SVG "image/svg+xml", special formats under their own name as the atom. A received RGBA image
// is offered as "image/png"; a read never returns RGBA, so a picture goes only once, as PNG.
// Written content is served by a thread of the context (TARGETS, the formats, INCR for large
// ones), so writes return at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "src/clipboard/clipboard_access.h"

namespace libquorvane::clipboard {

// Largest content taken from another program; larger content counts as absent.
inline constexpr std::size_t kX11ReadLimit = 64u * 1024 * 1024;
// INCR transfers of our content served at once at most; a further reader ends the one that asked
// for a chunk least recently. A transfer whose reader asks for nothing this long ends too.
inline constexpr std::size_t kIncrTransferLimit = 32;
inline constexpr auto kIncrStall = std::chrono::seconds(5);

// Called on a context's owner thread before it handles each X event, with the event's kind (its
// response type without the sent-event bit). Tests hold an event back with it.
using X11OwnerEventHook = std::function<void(std::uint8_t kind)>;

// Opens contexts on $DISPLAY.
std::shared_ptr<ClipboardBackend> x11_clipboard_backend(X11OwnerEventHook before_owner_event = {});

// The INCR transfers that a context of x11_clipboard_backend() serves now (0 for another
// context).
std::size_t x11_incr_transfers(ClipboardContext& context);

}  // namespace libquorvane::clipboard
