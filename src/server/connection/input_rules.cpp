#include "src/server/connection/input_rules.h"

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "src/server/connection/cm_notices.h"
#include "src/server/connection/handoffs.h"

namespace libquorvane::server::connection {
namespace {

// The left button released.
constexpr std::int32_t kLeftButtonUp = 10;

// The kinds of a mouse mask's low three bits that press and let go of a button, and the five
// buttons of its button part.
constexpr std::int32_t kMouseDown = 1;
constexpr std::int32_t kMouseUp = 2;
constexpr std::array<std::int32_t, 5> kMouseButtons{0x01, 0x02, 0x04, 0x08, 0x10};

// The input layer's modifier keys.
constexpr std::array<std::int32_t, 8> kModifierKeys{5, 6, 9, 10, 41, 42, 47, 48};

bool input_allowed(const Connection& conn) { return conn.keyboard && !conn.disable_keyboard; }

bool agent(const Connection& conn) {
  return conn.login_request && conn.login_request->agent_connection;
}

std::int64_t wall_ms(const Connection& conn) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             conn.time().wall_now().time_since_epoch())
      .count();
}

// Plain stores: the readers want the latest time, not an order with other memory (a
// sequentially consistent store costs a full fence per event).
void set_click_time(const Connection& conn, std::int64_t at_ms) {
  conn.deps.registries->activity.last_click_time.store(at_ms, std::memory_order_release);
}
void set_mouse_move_time(const Connection& conn, std::int64_t at_ms) {
  conn.deps.registries->activity.last_input_time.store(at_ms, std::memory_order_release);
}

// The activity log's record of the event, built only when the host views keep this
// connection's actions: the event is lent (a mouse event's three fields, a key event by
// reference) to the connection's own writer when the views give one, else to the port.
template <class Action>
void keep_action(Connection& conn, const Action& action) {
  const bool is_agent = agent(conn);
  // A writer given stands for views that keep this connection's actions while it lasts.
  if (conn.input.activity) {
    conn.input.activity->log(interfaces::ActivityAction{is_agent, action});
    return;
  }
  if (!conn.deps.host_views) return;
  if (!conn.deps.host_views->keeps_activity(conn.id, is_agent)) return;
  if (!conn.input.activity_asked) {
    conn.input.activity_asked = true;
    conn.input.activity = conn.deps.host_views->activity_writer(conn.id);
  }
  const interfaces::ActivityAction record{is_agent, action};
  if (conn.input.activity) {
    conn.input.activity->log(record);
  } else {
    conn.deps.host_views->log_activity(conn.id, record);
  }
}
void log_input_activity(Connection& conn, const vqz::MouseEvent& event) {
  keep_action(conn, interfaces::MouseAction{event.mask, event.x, event.y});
}
void log_input_activity(Connection& conn, const vqz::KeyEvent& event) {
  keep_action(conn, interfaces::KeyAction{&event});
}

void push_back_auto_disconnect(Connection& conn) {
  if (conn.auto_disconnect_since) conn.auto_disconnect_since = conn.time().now();
}

// The modifier key of the input layer that the event's code stands for, if any.
std::optional<PressedKey> modifier_key(Connection& conn, const vqz::KeyEvent& event) {
  std::uint32_t code = 0;
  switch (event.mode) {
    case vqz::KeyboardMode::Map:
      code = event.has_chr() ? event.chr() : 0;
      break;
    case vqz::KeyboardMode::Translate:
      if (!event.has_chr()) return std::nullopt;
      code = event.chr() & 0xFFFFu;
      break;
    default:
      return std::nullopt;
  }
  const std::int32_t number = conn.deps.input->key_number(code);
  for (const auto modifier : kModifierKeys) {
    if (number == modifier) return PressedKey{number, 0};
  }
  return std::nullopt;
}

// The key-up that releases a key pressed by `down`.
vqz::KeyEvent release_of(vqz::KeyEvent down) {
  down.down = false;
  down.press = false;
  return down;
}

void publish_held_keys(const Connection& conn) {
  HeldKeyRegistry& registry = conn.deps.registries->held_keys;
  std::vector<vqz::KeyEvent> releases;
  releases.reserve(conn.input.key_downs.size() + conn.input.control_downs.size());
  for (const auto& [number, down] : conn.input.key_downs) releases.push_back(release_of(down));
  for (const auto& [value, down] : conn.input.control_downs) releases.push_back(release_of(down));
  std::lock_guard lock(registry.mutex);
  if (releases.empty()) {
    registry.entries.erase(&conn);
  } else {
    registry.entries[&conn] = HeldKeyRegistry::Entry{conn.input_tx, std::move(releases)};
  }
}

void hold_key(Connection& conn, const PressedKey& key, const vqz::KeyEvent& event) {
  remember_pressed_key(conn.input.pressed_keys, key);
  conn.input.key_downs[key.kind] = event;
  publish_held_keys(conn);
}

void let_go_key(Connection& conn, const PressedKey& key) {
  forget_pressed_key(conn.input.pressed_keys, key);
  if (conn.input.key_downs.erase(key.kind) != 0) publish_held_keys(conn);
}

// A modifier control key is down from the event that sets `down` to the one that clears it (the
// input service applies `down`, whatever `press` says).
void follow_control_key(Connection& conn, const vqz::KeyEvent& event) {
  const auto value = static_cast<std::int32_t>(event.control_key());
  if (event.down) {
    conn.input.control_downs[value] = event;
    publish_held_keys(conn);
  } else if (conn.input.control_downs.erase(value) != 0) {
    publish_held_keys(conn);
  }
}

}  // namespace

void handle_mouse_event(Connection& conn, const vqz::MouseEvent& event) {
  if (input_allowed(conn)) {
    log_input_activity(conn, event);
    if (event.mask == kLeftButtonUp) {
      set_click_time(conn, wall_ms(conn));
    } else {
      set_mouse_move_time(conn, wall_ms(conn));
    }
    // The name is for the peer's pointer on this screen: an item that shows none goes without
    // it (no share of the name to take and give back per event).
    send_noting_button(*conn.held_buttons, event.mask, [&] {
      queue_mouse_input(conn.input_writer, event, conn.id,
                        conn.show_my_cursor ? conn.shared_peer_name() : interfaces::PeerName(),
                        conn.login.avatar_color, true, conn.show_my_cursor);
      return true;
    });
  } else if (conn.show_my_cursor) {
    queue_mouse_input(conn.input_writer, event, conn.id, conn.shared_peer_name(),
                      conn.login.avatar_color, false, true);
  }
  push_back_auto_disconnect(conn);
}

void handle_key_event(Connection& conn, const vqz::KeyEvent& event) {
  handle_key_event(conn, vqz::KeyEvent(event));
}

void handle_key_event(Connection& conn, vqz::KeyEvent&& event) {
  if (!input_allowed(conn)) {
    push_back_auto_disconnect(conn);
    return;
  }
  log_input_activity(conn, event);
  // One clock read for both times.
  const std::int64_t now_ms = wall_ms(conn);
  if (event.has_control_key() && (event.control_key() == vqz::ControlKey::Return ||
                                  event.control_key() == vqz::ControlKey::NumpadEnter)) {
    set_click_time(conn, now_ms);
  }
  set_mouse_move_time(conn, now_ms);

  const auto modifier = modifier_key(conn, event);
  bool press = false;
  if (modifier) {
    // A modifier going down is held until its key-up (or the end of the connection); a tap
    // (`press` alone) leaves it up.
    if (event.down) {
      hold_key(conn, *modifier, event);
    } else {
      let_go_key(conn, *modifier);
    }
  } else if (is_modifier_control_key(event)) {
    follow_control_key(conn, event);
  } else if (event.down || event.press) {
    press = !event.has_unicode() && !event.has_seq();
  }
  queue_key_input(conn.input_writer, std::move(event), press);
  push_back_auto_disconnect(conn);
}

void handle_pointer_event(Connection& conn, const vqz::PointerDeviceEvent& event) {
  if (input_allowed(conn)) {
    set_mouse_move_time(conn, wall_ms(conn));
    queue_pointer_input(conn.input_writer, event, conn.id);
  }
  push_back_auto_disconnect(conn);
}

void release_held_keys(Connection& conn) {
  if (conn.input.key_downs.empty() && conn.input.control_downs.empty() &&
      conn.input.pressed_keys.empty())
    return;
  for (const auto& [number, down] : conn.input.key_downs) {
    queue_key_input(conn.input_writer, release_of(down), false);
  }
  for (const auto& [value, down] : conn.input.control_downs) {
    queue_key_input(conn.input_writer, release_of(down), false);
  }
  conn.input.key_downs.clear();
  conn.input.control_downs.clear();
  conn.input.pressed_keys.clear();
  publish_held_keys(conn);
}

std::uint32_t held_button_bit(std::int32_t mask) {
  const std::int32_t type = mask & 7;
  if (type != kMouseDown && type != kMouseUp) return 0;
  const std::int32_t buttons = mask >> 3;
  for (const std::int32_t bit : kMouseButtons) {
    if (buttons == bit) return static_cast<std::uint32_t>(bit);
  }
  return 0;
}

void release_held_buttons(Connection& conn) {
  std::lock_guard lock(conn.held_buttons->mutex);
  const std::uint32_t down = std::exchange(conn.held_buttons->down, 0);
  for (const std::int32_t bit : kMouseButtons) {
    if ((down & static_cast<std::uint32_t>(bit)) == 0) continue;
    vqz::MouseEvent up;
    up.mask = (bit << 3) | kMouseUp;
    queue_mouse_input(conn.input_writer, up, conn.id, interfaces::PeerName(),
                      conn.login.avatar_color, true, false);
  }
}

void release_all_held_keys(HeldKeyRegistry& registry) {
  std::map<const Connection*, HeldKeyRegistry::Entry> entries;
  {
    std::lock_guard lock(registry.mutex);
    entries.swap(registry.entries);
  }
  for (const auto& [conn, entry] : entries) {
    for (const auto& release : entry.releases) queue_key_input(entry.input, release, false);
  }
}

}  // namespace libquorvane::server::connection
