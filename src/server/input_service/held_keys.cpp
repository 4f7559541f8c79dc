// The keys and buttons the peer holds down, and their release (after six minutes, at the end
// of the last session, at exit).

#include "libs/vqz_common/log/log.h"
#include "src/server/input_service/input_helpers.h"
#include "src/server/input_service/input_service.h"

namespace libquorvane::server::input_service {

namespace {

using namespace detail;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Held keys

bool InputService::record_pressed_key(HeldKey key, bool down) {
  const bool counted = key.kind != HeldKey::Kind::Button;
  std::lock_guard lock(held_mutex_);
  if (!down) {
    if (held_.erase(key) != 0 && counted) --held_keys_;
    if (held_keys_ < MAX_HELD_KEYS) held_full_logged_ = false;
    return true;
  }
  const auto now = env_.runtime->monotonic_now();
  if (auto it = held_.find(key); it != held_.end()) {
    it->second = now;
    return true;
  }
  if (counted && held_keys_ >= MAX_HELD_KEYS) {
    if (!held_full_logged_) {
      held_full_logged_ = true;
      LOG_WARN(kInputServiceTarget, "{} keys are held down already, further keys are left up",
               MAX_HELD_KEYS);
    }
    return false;
  }
  held_.emplace(key, now);
  if (counted) ++held_keys_;
  return true;
}

std::map<HeldKey, std::chrono::steady_clock::time_point> InputService::held_keys() {
  std::lock_guard lock(held_mutex_);
  return held_;
}

void InputService::release_pressed_keys(bool force) {
  const auto copy = held_keys();
  for (const auto& [key, instant] : copy) {
    if (!force) {
      const auto now = env_.runtime->monotonic_now();
      if (now < instant || now - instant < KEY_HOLD_TIMEOUT) continue;
    }
    record_pressed_key(key, false);
    if (key.kind == HeldKey::Kind::Button) {
      const auto button = button_of(static_cast<std::int32_t>(key.value));
      if (!button) continue;
      {
        auto [lock, sim] = lock_simulator();
        sim.mouse_up(*button);
      }
      LOG_DEBUG(kInputServiceTarget, "Fixed {} timeout", keyvane::mouse_button_name(*button));
    } else if (key.kind == HeldKey::Kind::Library) {
      std::optional<Key> library_key;
      if (key.value >= KEY_CHAR_BASE) {
        const auto c = key.value - KEY_CHAR_BASE;
        library_key = Key::character(c <= 0xFFFFFFFFu && is_scalar(static_cast<std::uint32_t>(c))
                                         ? static_cast<char32_t>(c)
                                         : U'\0');
      } else {
        library_key = control_key_lookup(static_cast<std::int32_t>(key.value));
      }
      if (!library_key) continue;
      {
        auto [lock, sim] = lock_simulator();
        sim.key_up(*library_key);
      }
      LOG_DEBUG(kInputServiceTarget, "Fixed {} timeout", key_log_name(*library_key));
    } else if (env_.x11_desktop) {
      hook_simulate(static_cast<std::uint32_t>(key.value), false, true);
    } else {
      press_raw_key(static_cast<std::uint16_t>(key.value), false);
    }
  }
}

void InputService::fix_key_down_timeout_at_exit() {
  if (exiting_.exchange(true)) return;
  release_pressed_keys(true);
  LOG_INFO(kInputServiceTarget, "fix_key_down_timeout_at_exit");
}

void InputService::release_modifiers() {
  auto [lock, sim] = lock_simulator();
  for (auto name : {Name::Shift, Name::Control, Name::Alt, Name::Meta, Name::RightShift,
                    Name::RightControl, Name::RightAlt, Name::RWin}) {
    const Key key = Key::named(name);
    if (get_modifier_state(sim, key)) sim.key_up(key);
  }
}

void InputService::clear_remapped_keycodes() {
  auto [lock, sim] = lock_simulator();
  if (auto* devices = sim.x11_devices(); devices != nullptr && devices->has_xtest()) {
    devices->clear_remapped_keycodes();
  }
}

}  // namespace libquorvane::server::input_service
