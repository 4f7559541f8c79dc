#pragma once

// Which keyboard layout the user's desktop has active right now: the XKB rule names of GNOME's
// input source (through IBus for input methods), or a complete keymap from the Wayland
// compositor (KDE, KWin) or from Xwayland, with the active group where the desktop tells it.

#include <string>

#include "src/server/uinput/layout/layout_cache.h"
#include "src/server/uinput/layout/layout_table.h"

namespace libquorvane::server::uinput::layout {

Detection detect_desktop_layout_sources();

// The compositor's keymap text (ending with its NUL byte), from a connection of its own.
base::Result<std::string> read_wayland_keymap();
// Xwayland's core keyboard keymap and effective group.
base::Result<XwaylandKeymap> read_xwayland_keymap();

// The checks of a keymap handed over by a compositor: exactly `size` bytes read from offset 0
// of `fd` (a file shorter than `size` is refused before anything is read; `fd` is left open).
base::Result<std::string> read_keymap_fd(int fd, std::uint64_t size);
// The largest keymap a compositor may hand over.
inline constexpr std::uint64_t kMaxKeymapSize = 16u << 20;

}  // namespace libquorvane::server::uinput::layout
