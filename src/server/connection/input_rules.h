#pragma once

// The peer's mouse, key and pointer events on their way to the input service: whether the peer
// may drive this desktop, the server's times of the last click and the last input, the
// modifier keys the peer holds down, the press flag of a key, the activity log and the armed
// auto-disconnect timer. Keys still held when a connection ends (or the process is interrupted)
// are released through the input queue, and so are the mouse buttons still held when it ends.

#include <cstdint>
#include <mutex>

#include "proto/message.pb.h"
#include "src/server/connection/connection.h"
#include "src/server/interfaces/input.h"

namespace libquorvane::server::connection {

// Camera views never get here: the dispatcher drops their input.
void handle_mouse_event(Connection& conn, const vqz::MouseEvent& event);
// The event is moved into the input queue; the other form copies it there.
void handle_key_event(Connection& conn, vqz::KeyEvent&& event);
void handle_key_event(Connection& conn, const vqz::KeyEvent& event);
void handle_pointer_event(Connection& conn, const vqz::PointerDeviceEvent& event);

// Queues key-ups for the modifiers the peer still holds (named by a code or sent as control
// keys) and forgets them. Run at close.
void release_held_keys(Connection& conn);

// The same for every connection listed in `registry`; the process's interrupt path runs it
// before it exits.
void release_all_held_keys(HeldKeyRegistry& registry);

// Queues button-ups for the mouse buttons the connection's input still holds and forgets them.
// Run at close, after the automation's right to send input has ended.
void release_held_buttons(Connection& conn);

// The button bit a mouse event presses (down) or lets go (up): one of the five buttons, else 0
// (moves, wheel turns and masks with no or several buttons press nothing).
std::uint32_t held_button_bit(std::int32_t mask);

// Runs `send` (which queues `mask`'s event and says whether it did) and, for a button event that
// was queued, notes the button as down or up in `held`, under its lock: a close that takes the
// lock after it lets the button go, one before it leaves `send` nothing to queue.
template <class Send>
void send_noting_button(HeldButtons& held, std::int32_t mask, Send&& send) {
  const std::uint32_t bit = held_button_bit(mask);
  if (bit == 0) {
    send();
    return;
  }
  std::lock_guard lock(held.mutex);
  if (!send()) return;
  if ((mask & 7) == 1) {
    held.down |= bit;
  } else {
    held.down &= ~bit;
  }
}

// A pointer-device event with the connection id for the input thread (dropped once it is gone).
template <class Queue>
void queue_pointer_input(Queue& input, const vqz::PointerDeviceEvent& event, std::int32_t conn_id) {
  input.emplace(std::in_place_type<interfaces::PointerInput>, event, conn_id);
}

}  // namespace libquorvane::server::connection
