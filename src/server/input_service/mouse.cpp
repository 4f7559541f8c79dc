// The mouse path: the peer's mouse events, the connections moving the pointer relatively, the
// last positions.

#include <algorithm>

#include "libs/vqz_common/log/log.h"
#include "src/server/input_service/input_helpers.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::server::input_service {

namespace {

using namespace detail;

}  // namespace

void InputService::apply_mouse_event(const vqz::MouseEvent& event, std::int32_t conn,
                                     const std::string& username, std::uint32_t argb, bool simulate,
                                     bool show_cursor) {
  const std::int32_t type = event.mask & 7;
  const std::int32_t buttons = event.mask >> 3;
  if (simulate && !exiting_.load()) {
    auto [lock, sim] = lock_simulator();
    std::vector<Key> pressed;
    if (type <= 5) {
      if (type == 1) {
        fix_modifiers(sim, event.modifiers, 0);
        pressed = press_modifiers(sim, event.modifiers, true);
      }
      switch (type) {
        case 0: {
          set_relative_mouse_active(conn, false);
          std::int32_t x = event.x;
          std::int32_t y = event.y;
          if (wayland_server() && env_.layout_remap != nullptr) {
            std::lock_guard remap_lock(env_.layout_remap->mutex);
            if (env_.layout_remap->remap_active) {
              std::tie(x, y) = remap_pointer_position(x, y, env_.layout_remap->peer_layout,
                                                      env_.layout_remap->desktop_layout);
            }
          }
          sim.mouse_move_to(x, y);
          store_latest_peer_input(conn, x, y);
          break;
        }
        case 1:
          if (auto button = button_of(buttons)) {
            auto result = sim.mouse_down(*button);
            if (result) {
              record_pressed_key(HeldKey::button(static_cast<std::uint32_t>(buttons)), true);
            } else {
              LOG_DEBUG(kInputServiceTarget, "{}, {}:{}", result.error().message(), __FILE__,
                        __LINE__);
            }
          }
          break;
        case 2:
          if (auto button = button_of(buttons)) {
            sim.mouse_up(*button);
            record_pressed_key(HeldKey::button(static_cast<std::uint32_t>(buttons)), false);
          }
          break;
        case 3:
        case 4: {
          // Steps are negated and clamped per event, so that one event cannot hold the input
          // lock for billions of clicks (-y of INT32_MIN included).
          auto negate = [](std::int32_t v) {
            return static_cast<std::int32_t>(
                std::clamp<std::int64_t>(-std::int64_t{v}, -MAX_WHEEL_STEPS, MAX_WHEEL_STEPS));
          };
          if (event.y != 0) sim.mouse_scroll_y(negate(event.y));
          if (event.x != 0) sim.mouse_scroll_x(negate(event.x));
          break;
        }
        case 5: {
          set_relative_mouse_active(conn, true);
          const auto dx = std::clamp(event.x, -MAX_RELATIVE_MOUSE_DELTA, MAX_RELATIVE_MOUSE_DELTA);
          const auto dy = std::clamp(event.y, -MAX_RELATIVE_MOUSE_DELTA, MAX_RELATIVE_MOUSE_DELTA);
          sim.mouse_move_relative(dx, dy);
          if (auto pos = env_.desktop->pointer_location())
            store_latest_peer_input(conn, pos->first, pos->second);
          break;
        }
        default:
          break;
      }
    }
    for (const auto& key : pressed) sim.key_up(key);
  }

  if (!show_cursor || type == 5 || relative_mouse_active(conn)) return;
  CursorOverlay cursor;
  cursor.argb = argb;
  cursor.text = username;
  if (type == 0) {
    cursor.x = static_cast<float>(event.x);
    cursor.y = static_cast<float>(event.y);
  } else if (type == 2 && buttons == 0x01) {
    cursor.buttons = 1;
    if (event.x == 0 && event.y == 0) {
      auto latest = latest_peer_input();
      cursor.x = static_cast<float>(latest.x);
      cursor.y = static_cast<float>(latest.y);
    } else {
      cursor.x = static_cast<float>(event.x);
      cursor.y = static_cast<float>(event.y);
    }
  } else {
    return;
  }
  env_.desktop->update_whiteboard(std::to_string(conn) + "-cursor", cursor);
}

void InputService::set_relative_mouse_active(std::int32_t conn, bool active) {
  std::lock_guard lock(relative_mutex_);
  if (active) {
    relative_.insert(conn);
  } else {
    relative_.erase(conn);
  }
}

bool InputService::relative_mouse_active(std::int32_t conn) {
  std::lock_guard lock(relative_mutex_);
  return relative_.contains(conn);
}

void InputService::store_latest_peer_input(std::int32_t conn, std::int32_t x, std::int32_t y) {
  const std::int64_t now = env_.runtime->wall_ms();
  {
    std::lock_guard latest(latest_mutex_);
    latest_ = {now, conn, x, y};
  }
  if (env_.peer_input_record) env_.peer_input_record->set(now, conn);
}

void InputService::update_last_cursor_pos(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(local_pointer_mutex_);
  if (local_pointer_ && *local_pointer_ == std::pair{x, y}) return;
  local_pointer_ = std::pair{x, y};
  local_pointer_changed_ = env_.runtime->monotonic_now();
  if (env_.cursor_record) env_.cursor_record->set(x, y, local_pointer_changed_);
}

void InputService::start_cursor_recorder() {
  auto state = recorder_;
  if (state->on.exchange(true)) return;
  const std::uint64_t generation = ++state->generation;
  env_.runtime->spawn_thread([this, state, generation] {
    {
      std::lock_guard lock(state->mutex);
      if (state->closing) return;
      ++state->running;
    }
    // Until stopped, or until a later start made a thread of its own.
    while (state->on.load() && state->generation.load() == generation) {
      if (auto pos = env_.desktop->pointer_location())
        update_last_cursor_pos(pos->first, pos->second);
      env_.runtime->sleep(kCursorRecorderInterval);
    }
    std::lock_guard lock(state->mutex);
    --state->running;
    state->ended.notify_all();
  });
}

void InputService::stop_cursor_recorder() { recorder_->on.store(false); }

std::optional<std::pair<std::int32_t, std::int32_t>> InputService::last_cursor_pos() {
  std::lock_guard lock(local_pointer_mutex_);
  return local_pointer_;
}

LatestPeerInput InputService::latest_peer_input() {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

}  // namespace libquorvane::server::input_service
