#pragma once

// What the input rules keep of a connection: the modifier keys the peer holds down, and for
// each the key-down event that pressed it, from which its release is made when the connection
// ends with the key still down.

#include <cstdint>
#include <map>

#include "proto/message.pb.h"
#include "src/server/connection/handoffs.h"

namespace libquorvane::server::connection {

struct InputState {
  PressedKeys pressed_keys;
  // By the held key's number (modifiers are named keys: the number alone tells them apart).
  std::map<std::int32_t, vqz::KeyEvent> key_downs;
};

}  // namespace libquorvane::server::connection
