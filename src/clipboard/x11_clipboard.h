#pragma once

// The clipboard access layer on X11. Formats on the desktop: text as UTF8_STRING (also offered
// as "text/plain;charset=utf-8" and STRING), HTML "text/html", RTF "text/rtf", PNG "image/png",
// SVG "image/svg+xml", special formats under their own name as the atom. A received RGBA image
// is offered as "image/png"; a read never returns RGBA, so a picture goes only once, as PNG.
// Written content is served by a thread of the context (TARGETS, the formats, INCR for large
// ones), so writes return at once.

#include <cstddef>
#include <memory>

#include "src/clipboard/clipboard_access.h"

namespace libquorvane::clipboard {

// Largest content taken from another program; larger content counts as absent.
inline constexpr std::size_t kX11ReadLimit = 64u * 1024 * 1024;

// Opens contexts on $DISPLAY.
std::shared_ptr<ClipboardBackend> x11_clipboard_backend();

}  // namespace libquorvane::clipboard
