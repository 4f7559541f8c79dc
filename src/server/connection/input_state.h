#pragma once

// What the input rules keep of a connection: the modifier keys the peer holds down, and for
// each the key-down event that pressed it, from which its release is made when the connection
// ends with the key still down; and the mouse buttons its input holds down.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "proto/message.pb.h"
#include "src/server/connection/handoffs.h"
#include "src/server/interfaces/host_views.h"

namespace libquorvane::server::connection {

// The mouse buttons a connection's input holds down, as the bits of the event mask's button part
// (0x01 left ... 0x10 forward). The peer's events and the automation's gesture threads both press
// them; the close lets go of what is left, so that a drag cut off by the end does not leave its
// button down for the local user. The lock covers a button event's queueing with its note.
struct HeldButtons {
  std::mutex mutex;
  std::uint32_t down = 0;
};

struct InputState {
  PressedKeys pressed_keys;
  // By the held key's number (modifiers are named keys: the number alone tells them apart).
  std::map<std::int32_t, vqz::KeyEvent> key_downs;
  // The modifiers held as control keys (Shift, Control, Alt and the Windows keys of the legacy
  // mode), by control-key value, with the key-down that pressed each.
  std::map<std::int32_t, vqz::KeyEvent> control_downs;
  // The host views' writer of this connection's input, asked for at its first kept action.
  std::unique_ptr<interfaces::ActivityWriter> activity;
  bool activity_asked = false;
};

}  // namespace libquorvane::server::connection
