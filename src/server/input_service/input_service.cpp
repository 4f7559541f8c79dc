#include "src/server/input_service/input_service.h"

#include <algorithm>
#include <array>

#include "libs/vqz_common/log/log.h"
#include "src/server/input_service/input_helpers.h"

namespace libquorvane::server::input_service {

namespace {

using namespace detail;

constexpr std::pair<std::int32_t, Key> row(std::int32_t value, Name name) {
  return {value, Key::named(name)};
}

// clang-format off
constexpr std::array<std::pair<std::int32_t, Key>, 75> kControlKeyRows{{
    row(1, Name::Alt), row(2, Name::Backspace), row(3, Name::CapsLock), row(4, Name::Control),
    row(5, Name::Delete), row(6, Name::DownArrow), row(7, Name::End), row(8, Name::Escape),
    row(9, Name::F1), row(10, Name::F10), row(11, Name::F11), row(12, Name::F12),
    row(13, Name::F2), row(14, Name::F3), row(15, Name::F4), row(16, Name::F5),
    row(17, Name::F6), row(18, Name::F7), row(19, Name::F8), row(20, Name::F9),
    row(21, Name::Home), row(22, Name::LeftArrow), row(23, Name::Meta), row(24, Name::Option),
    row(25, Name::PageDown), row(26, Name::PageUp), row(27, Name::Return),
    row(28, Name::RightArrow), row(29, Name::Shift), row(30, Name::Space), row(31, Name::Tab),
    row(32, Name::UpArrow), row(33, Name::Numpad0), row(34, Name::Numpad1),
    row(35, Name::Numpad2), row(36, Name::Numpad3), row(37, Name::Numpad4),
    row(38, Name::Numpad5), row(39, Name::Numpad6), row(40, Name::Numpad7),
    row(41, Name::Numpad8), row(42, Name::Numpad9), row(43, Name::Cancel), row(44, Name::Clear),
    row(45, Name::Alt), row(46, Name::Pause), row(47, Name::Kana), row(48, Name::Hangul),
    row(49, Name::Junja), row(50, Name::Final), row(51, Name::Hanja), row(52, Name::Kanji),
    row(53, Name::Convert), row(54, Name::Select), row(55, Name::Print), row(56, Name::Execute),
    row(57, Name::Snapshot), row(58, Name::Insert), row(59, Name::Help), row(60, Name::Sleep),
    row(61, Name::Separator), row(62, Name::Scroll), row(63, Name::NumLock), row(64, Name::RWin),
    row(65, Name::Apps), row(66, Name::Multiply), row(67, Name::Add), row(68, Name::Subtract),
    row(69, Name::Decimal), row(70, Name::Divide), row(71, Name::Equals),
    row(72, Name::NumpadEnter), row(73, Name::RightShift), row(74, Name::RightControl),
    row(75, Name::RightAlt),
}};
// clang-format on

constexpr bool rows_sorted() {
  for (std::size_t i = 1; i < kControlKeyRows.size(); ++i) {
    if (kControlKeyRows[i - 1].first >= kControlKeyRows[i].first) return false;
  }
  return true;
}
static_assert(rows_sorted());

}  // namespace

std::optional<Key> control_key_lookup(std::int32_t value) {
  auto it = std::lower_bound(kControlKeyRows.begin(), kControlKeyRows.end(), value,
                             [](const auto& r, std::int32_t v) { return r.first < v; });
  if (it == kControlKeyRows.end() || it->first != value) return std::nullopt;
  return it->second;
}

std::span<const std::pair<std::int32_t, Key>> control_key_rows() { return kControlKeyRows; }

std::int32_t input_key_number(std::uint32_t x_keycode) {
  switch (x_keycode) {
    case 64:
      return 5;  // left Alt
    case 108:
      return 6;  // right Alt
    case 37:
      return 9;  // left Control
    case 105:
      return 10;  // right Control
    case 50:
      return 41;  // left Shift
    case 62:
      return 42;  // right Shift
    case 133:
      return 47;  // left Meta
    case 134:
      return 48;  // right Meta
    default:
      return -1;
  }
}

std::pair<std::int32_t, std::int32_t> remap_pointer_position(
    std::int32_t x, std::int32_t y, const std::vector<pixora::wayland::DisplayRect>& peer_layout,
    const std::vector<pixora::wayland::DisplayRect>& desktop_layout) {
  auto inside = [&](const pixora::wayland::DisplayRect& d) {
    return std::int64_t{d.x} <= x && x < std::int64_t{d.x} + d.width && std::int64_t{d.y} <= y &&
           y < std::int64_t{d.y} + d.height;
  };
  auto d1 = std::find_if(peer_layout.begin(), peer_layout.end(), inside);
  if (d1 == peer_layout.end()) return {x, y};
  const pixora::wayland::DisplayRect* d2 = nullptr;
  if (!d1->name.empty()) {
    auto it = std::find_if(desktop_layout.begin(), desktop_layout.end(),
                           [&](const auto& d) { return d.name == d1->name; });
    if (it != desktop_layout.end()) d2 = &*it;
  } else if (peer_layout.size() == desktop_layout.size()) {
    d2 = &desktop_layout[static_cast<std::size_t>(d1 - peer_layout.begin())];
  }
  if (d2 == nullptr) return {x, y};
  auto scale = [](std::int32_t v, std::int32_t from_origin, std::int32_t from_size,
                  std::int32_t to_origin, std::int32_t to_size) -> std::int32_t {
    if (from_size < 2 || to_size < 2) return to_origin;
    std::int64_t r = std::int64_t{to_origin} + (std::int64_t{v} - from_origin) *
                                                   (std::int64_t{to_size} - 1) /
                                                   (std::int64_t{from_size} - 1);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
  };
  return {scale(x, d1->x, d1->width, d2->x, d2->width),
          scale(y, d1->y, d1->height, d2->y, d2->height)};
}

InputService::InputService(std::unique_ptr<keyvane::Keyvane> simulator, InputEnvironment env)
    : env_(std::move(env)), simulator_(std::move(simulator)) {}

InputService::Locked InputService::lock_simulator() {
  std::unique_lock lock(simulator_mutex_);
  return Locked{std::move(lock), *simulator_};
}

InputService::~InputService() {
  std::unique_lock lock(recorder_->mutex);
  recorder_->closing = true;
  recorder_->on.store(false);
  recorder_->ended.wait(lock, [this] { return recorder_->running == 0; });
}

// ---------------------------------------------------------------------------------------------
// The input thread

void InputService::input_thread_loop(interfaces::InputReceiver input,
                                     interfaces::OutboundSender outbound) {
  // The wait has no time-out: a time-out would only go back to waiting. What queued meanwhile
  // is taken in one go and applied in order, each item from its place in the queue.
  while (
      input.take_all_blocking([this](interfaces::InputItem&& item) { apply_input_item(item); })) {
  }
  clear_remapped_keycodes();
  LOG_DEBUG(kInputServiceTarget, "Input thread exited");
  outbound = {};
  input.reset();
}

void InputService::apply_input_item(interfaces::InputItem& item) {
  using namespace interfaces;
  if (auto* mouse = std::get_if<MouseInput>(&item)) {
    apply_mouse_event(mouse->event, mouse->conn_id, mouse->peer_name, mouse->conn_value,
                      mouse->input_allowed, mouse->show_pointer);
  } else if (auto* key = std::get_if<KeyInput>(&item)) {
    vqz::KeyEvent event = std::move(key->event);
    event.press = false;
    if (key->press) {
      event.down = true;
      apply_key_event(event);
      event.down = false;
    }
    apply_key_event(event);
  }
  // Touch input and the block-input commands have no effect here.
}

}  // namespace libquorvane::server::input_service
