#include "src/server/uinput/uinput_client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <source_location>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_client.h"
#include "src/server/uinput/uinput_service_internal.h"

namespace libquorvane::server::uinput {

namespace {

void log_client_ignored(std::string_view error,
                        std::source_location at = std::source_location::current()) {
  LOG_DEBUG(kClientTarget, "{}, {}:{}:{}:{}", error, kClientTarget, at.file_name(), at.line(),
            at.column());
}

ipc::Data keyboard_value(ipc::DataKeyboard request) {
  return ipc::Data{ipc::data::Keyboard{std::move(request)}};
}

ipc::DataKeyboard key_request(bool down, const Key& key) {
  if (down) return ipc::DataKeyboard{ipc::keyboard::KeyDown{key}};
  return ipc::DataKeyboard{ipc::keyboard::KeyUp{key}};
}

}  // namespace

ipc::IpcConnection ClientRuntime::adopt(int connected_fd) {
  if (connected_fd < 0) return ipc::IpcConnection();
  ipc::UnixSocket socket(io_);
  boost::system::error_code ec;
  socket.assign(boost::asio::local::stream_protocol(), connected_fd, ec);
  if (ec) {
    ::close(connected_fd);
    return ipc::IpcConnection();
  }
  return ipc::IpcConnection(std::move(socket));
}

vqz_common::runtime::RateLimitGate& layout_input_error_limiter() {
  static vqz_common::runtime::RateLimitGate gate{std::chrono::seconds(5)};
  return gate;
}

std::string redacted_data_text(const ipc::Data& value) {
  if (value.get<ipc::data::Keyboard>() != nullptr) return "Keyboard(<redacted>)";
  return ipc::data_text_form(value);
}

// ---- keyboard ----

UInputKeyboard::UInputKeyboard(int connected_fd, LayoutLookup* layout,
                               vqz_common::runtime::RateLimitGate* limiter)
    : connection_(runtime_.adopt(connected_fd)),
      layout_(layout),
      limiter_(limiter != nullptr ? limiter : &layout_input_error_limiter()) {}

UInputKeyboard::~UInputKeyboard() { connection_.close(); }

base::Result<void> UInputKeyboard::send(const ipc::Data& value) {
  if (!connection_.is_open()) return base::make_error("the uinput keyboard is not connected");
  return runtime_.run(ipc::ipc_send(connection_, value));
}

base::Result<void> UInputKeyboard::send_key(bool down, const Key& key) {
  return send(keyboard_value(key_request(down, key)));
}

void UInputKeyboard::send_plain(ipc::DataKeyboard request) {
  if (auto sent = send(keyboard_value(std::move(request))); !sent) {
    log_client_ignored(sent.error().message());
  }
}

base::Result<bool> UInputKeyboard::query_key_state_remote(const Key& key) {
  if (auto sent = send(keyboard_value(ipc::DataKeyboard{ipc::keyboard::GetKeyState{key}})); !sent) {
    return std::unexpected(sent.error());
  }
  // The service answers every question once, in order: answers still owed to questions that
  // gave up waiting come first and are passed over, within the same time limit.
  ++owed_answers_;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeyStateWaitMs);
  base::Result<std::optional<ipc::Data>> next;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
    next = runtime_.run(ipc::next_timeout(connection_, static_cast<std::uint64_t>(left.count())));
    if (!next || !*next || (*next)->get<ipc::data::KeyboardResponse>() == nullptr) break;
    if (--owed_answers_ == 0) break;
  }
  if (!next) {
    if (next.error().message() == ipc::kResetByPeer) {
      return base::make_error("FATAL error, wait keyboard result, receive None");
    }
    return base::make_error(fmt::format("FATAL error, wait keyboard result timeout {}, {}",
                                        next.error().message(), kKeyStateWaitMs),
                            base::ErrorKind::kTimeout);
  }
  if (!*next) return base::make_error("FATAL error, wait keyboard result, receive None");
  if (const auto* response = (*next)->get<ipc::data::KeyboardResponse>()) {
    if (const auto* state =
            std::get_if<ipc::keyboard_response::GetKeyState>(&response->value.value)) {
      return state->value;
    }
    const auto& error = std::get<ipc::keyboard_response::GetKeyStateError>(response->value.value);
    return base::make_error("Failed to query uinput key state: " + error.value);
  }
  return base::make_error("FATAL error, wait keyboard result other response: " +
                          redacted_data_text(**next));
}

bool UInputKeyboard::get_key_state(const Key& key) {
  auto state = query_key_state_remote(key);
  if (!state) {
    LOG_ERROR(kClientTarget, "Failed to get key state {}", state.error().message());
    return false;
  }
  return *state;
}

base::Result<LayoutLockState> UInputKeyboard::build_layout_lock_state() {
  LayoutLockState state;
  auto caps = query_key_state_remote(Key::named(Key::Name::CapsLock));
  if (!caps) return std::unexpected(caps.error());
  state.caps_lock = *caps;
  auto num = query_key_state_remote(Key::named(Key::Name::NumLock));
  if (!num) return std::unexpected(num.error());
  state.num_lock = *num;
  bool shortcut = false;
  for (auto name : {Key::Name::Control, Key::Name::Alt, Key::Name::Meta}) {
    auto down = query_key_state_remote(Key::named(name));
    if (!down) return std::unexpected(down.error());
    if (*down) {
      shortcut = true;
      break;
    }
  }
  if (shortcut) {
    auto shift = query_key_state_remote(Key::named(Key::Name::Shift));
    if (!shift) return std::unexpected(shift.error());
    state.shortcut_shift = *shift;
  }
  return state;
}

base::Result<void> UInputKeyboard::press_remembered(const HeldEntry& entry) {
  for (auto code : entry.modifiers) {
    if (auto sent = send_key(true, Key::raw_code(code)); !sent) return sent;
  }
  return send_key(true, entry.key);
}

base::Result<void> UInputKeyboard::release_held_entry(const HeldEntry& entry) {
  base::Result<void> first = send_key(false, entry.key);
  for (auto it = entry.modifiers.rbegin(); it != entry.modifiers.rend(); ++it) {
    auto sent = send_key(false, Key::raw_code(*it));
    if (!sent && first) first = sent;
  }
  return first;
}

base::Result<void> UInputKeyboard::press_layout_character(
    char32_t c, const std::vector<std::uint16_t>& modifiers, const Key& key) {
  if (auto held = held_.find(c); held != held_.end()) return press_remembered(held->second);
  HeldEntry entry{{}, key};
  for (auto code : modifiers) {
    auto down = query_key_state_remote(Key::raw_code(code));
    if (!down) return std::unexpected(down.error());
    if (!*down) entry.modifiers.push_back(code);
  }
  base::Result<void> pressed;
  for (auto code : entry.modifiers) {
    pressed = send_key(true, Key::raw_code(code));
    if (!pressed) break;
  }
  if (pressed) pressed = send_key(true, key);
  if (!pressed) {
    if (auto released = release_held_entry(entry); !released) {
      return base::make_error(fmt::format("{}; failed to release uinput modifiers: {}",
                                          pressed.error().message(), released.error().message()));
    }
    return pressed;
  }
  held_[c] = std::move(entry);
  return {};
}

base::Result<void> UInputKeyboard::release_layout_character(char32_t c) {
  auto held = held_.find(c);
  if (held == held_.end()) return {};
  HeldEntry entry = std::move(held->second);
  held_.erase(held);
  return release_held_entry(entry);
}

base::Result<void> UInputKeyboard::type_layout_text(std::string_view text) {
  if (text.empty()) return {};
  auto state = build_layout_lock_state();
  if (!state) return std::unexpected(state.error());
  std::optional<base::Error> lookup_error;
  for (char32_t c : decode_text(text)) {
    auto keys = layout_->lookup_layout_character(*state, c);
    if (!keys) {
      if (!lookup_error) lookup_error = keys.error();
      continue;
    }
    if (auto pressed = press_layout_character(c, keys->modifiers, keys->key); !pressed) {
      return pressed;
    }
    if (auto released = release_layout_character(c); !released) return released;
  }
  if (lookup_error) return std::unexpected(*lookup_error);
  return {};
}

void UInputKeyboard::report_layout_input_error(const base::Result<void>& result) {
  if (result) return;
  if (auto [opened, repeats] = vqz_common::runtime::interval_elapsed(*limiter_); opened) {
    LOG_ERROR(kClientTarget, "Uinput layout-aware keyboard input failed: {}{}",
              result.error().message(), repeats >= 2 ? fmt::format(" (x{})", repeats) : "");
  }
}

void UInputKeyboard::key_sequence(std::string_view text) {
  base::Result<void> result;
  if (table_available()) {
    result = type_layout_text(text);
  } else {
    result = send(keyboard_value(ipc::DataKeyboard{ipc::keyboard::Sequence{std::string(text)}}));
  }
  report_layout_input_error(result);
}

base::Result<void> UInputKeyboard::key_down(const Key& key) {
  if (key.name != Key::Name::Layout) {
    send_plain(key_request(true, key));
    return {};
  }
  const char32_t c = key.layout;
  base::Result<void> result;
  if (auto held = held_.find(c); held != held_.end()) {
    result = press_remembered(held->second);
  } else if (table_available()) {
    auto state = build_layout_lock_state();
    if (!state) {
      result = std::unexpected(state.error());
    } else if (auto keys = layout_->lookup_layout_character(*state, c); !keys) {
      result = std::unexpected(keys.error());
    } else {
      result = press_layout_character(c, keys->modifiers, keys->key);
    }
  } else {
    result = press_layout_character(c, {}, key);
  }
  report_layout_input_error(result);
  return result;
}

void UInputKeyboard::key_up(const Key& key) {
  if (key.name == Key::Name::Layout) {
    report_layout_input_error(release_layout_character(key.layout));
    return;
  }
  send_plain(key_request(false, key));
}

void UInputKeyboard::key_click(const Key& key) {
  if (key.name == Key::Name::Layout && table_available()) {
    std::string one;
    base::utf8_append(one, key.layout);
    report_layout_input_error(type_layout_text(one));
    return;
  }
  send_plain(ipc::DataKeyboard{ipc::keyboard::KeyClick{key}});
}

// ---- mouse ----

UInputMouse::UInputMouse(int connected_fd) : connection_(runtime_.adopt(connected_fd)) {}

UInputMouse::~UInputMouse() { connection_.close(); }

void UInputMouse::send(ipc::DataMouse request) {
  base::Result<void> sent = base::make_error("the uinput mouse is not connected");
  if (connection_.is_open()) {
    sent =
        runtime_.run(ipc::ipc_send(connection_, ipc::Data{ipc::data::Mouse{std::move(request)}}));
  }
  if (!sent) log_client_ignored(sent.error().message());
}

void UInputMouse::mouse_move_to(std::int32_t x, std::int32_t y) {
  send(ipc::DataMouse{ipc::mouse::MoveTo{x, y}});
}
void UInputMouse::mouse_move_relative(std::int32_t dx, std::int32_t dy) {
  send(ipc::DataMouse{ipc::mouse::MoveRelative{dx, dy}});
}
base::Result<void> UInputMouse::mouse_down(MouseButton button) {
  send(ipc::DataMouse{ipc::mouse::Down{button}});
  return {};
}
void UInputMouse::mouse_up(MouseButton button) { send(ipc::DataMouse{ipc::mouse::Up{button}}); }
void UInputMouse::mouse_click(MouseButton button) {
  send(ipc::DataMouse{ipc::mouse::Click{button}});
}
void UInputMouse::mouse_scroll_x(std::int32_t steps) {
  send(ipc::DataMouse{ipc::mouse::ScrollX{steps}});
}
void UInputMouse::mouse_scroll_y(std::int32_t steps) {
  send(ipc::DataMouse{ipc::mouse::ScrollY{steps}});
}

base::Result<void> UInputMouse::refresh() {
  if (!connection_.is_open()) return base::make_error("the uinput mouse is not connected");
  auto sent = runtime_.run(ipc::ipc_send(
      connection_, ipc::Data{ipc::data::Mouse{ipc::DataMouse{ipc::mouse::Refresh{}}}}));
  if (!sent) return sent;
  auto next = runtime_.run(ipc::next_timeout(connection_, kKeyStateWaitMs));
  if (!next) {
    if (next.error().message() == ipc::kResetByPeer) {
      return base::make_error("uinput mouse refresh failed, connection closed");
    }
    return base::make_error(
        fmt::format("uinput mouse refresh timeout {}, {}", kKeyStateWaitMs, next.error().message()),
        base::ErrorKind::kTimeout);
  }
  if (!*next) return base::make_error("unexpected uinput mouse refresh response: None");
  if ((*next)->get<ipc::data::Empty>() != nullptr) return {};
  return base::make_error("unexpected uinput mouse refresh response: " +
                          redacted_data_text(**next));
}

// ---- connecting ----

base::Result<void> UInputKeyboard::connect(std::uint64_t timeout_ms) {
  auto connection = runtime_.run(ipc::ipc_connect(timeout_ms, "_uinput_keyboard"));
  if (!connection) return std::unexpected(connection.error());
  connection_ = std::move(*connection);
  return {};
}

base::Result<void> UInputMouse::connect(std::uint64_t timeout_ms) {
  auto connection = runtime_.run(ipc::ipc_connect(timeout_ms, "_uinput_mouse"));
  if (!connection) return std::unexpected(connection.error());
  connection_ = std::move(*connection);
  return {};
}

base::Result<std::unique_ptr<UInputKeyboard>> connect_uinput_keyboard(LayoutLookup* layout,
                                                                      std::uint64_t timeout_ms) {
  auto keyboard = std::make_unique<UInputKeyboard>(-1, layout);
  if (auto connected = keyboard->connect(timeout_ms); !connected) {
    return std::unexpected(connected.error());
  }
  return keyboard;
}

base::Result<std::unique_ptr<UInputMouse>> connect_uinput_mouse(std::uint64_t timeout_ms) {
  auto mouse = std::make_unique<UInputMouse>(-1);
  if (auto connected = mouse->connect(timeout_ms); !connected) {
    return std::unexpected(connected.error());
  }
  return mouse;
}

}  // namespace libquorvane::server::uinput
