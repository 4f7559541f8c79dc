#pragma once

// What the input rules keep of a connection: the modifier keys the peer holds down, and for
// each the key-down event that pressed it, from which its release is made when the connection
// ends with the key still down.

#include <cstdint>
#include <map>
#include <memory>

#include "proto/message.pb.h"
#include "src/server/connection/handoffs.h"
#include "src/server/interfaces/host_views.h"

namespace libquorvane::server::connection {

struct InputState {
  PressedKeys pressed_keys;
  // By the held key's number (modifiers are named keys: the number alone tells them apart).
  std::map<std::int32_t, vqz::KeyEvent> key_downs;
  // The host views' writer of this connection's input, asked for at its first kept action.
  std::unique_ptr<interfaces::ActivityWriter> activity;
  bool activity_asked = false;
};

}  // namespace libquorvane::server::connection
