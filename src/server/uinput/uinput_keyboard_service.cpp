#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <vector>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_client.h"
#include "src/server/uinput/uinput_service.h"
#include "src/server/uinput/uinput_service_internal.h"

namespace libquorvane::server::uinput {

namespace {

constexpr std::uint16_t kLeftShift = 42;

bool printable_ascii(char32_t c) { return c >= 0x20 && c <= 0x7E; }

base::Result<void> write_events(VirtualKeyboard& keyboard, std::vector<input_event> events) {
  events.push_back(make_event(EV_SYN, SYN_REPORT, 0));
  return write_all_events(keyboard.port(), keyboard.fd(), events);
}

base::Result<void> write_key(VirtualKeyboard& keyboard, std::uint16_t code, std::int32_t value) {
  return write_events(keyboard, {make_event(EV_KEY, code, value)});
}

bool bit_set(const KeyBits& bits, unsigned code) {
  return code < bits.size() * 8 && (bits[code / 8] & (1u << (code % 8))) != 0;
}

}  // namespace

VirtualKeyboard::VirtualKeyboard(VirtualKeyboard&& other) noexcept
    : port_(other.port_), fd_(other.fd_), event_fd_(other.event_fd_) {
  other.fd_ = -1;
  other.event_fd_ = -1;
}

VirtualKeyboard::~VirtualKeyboard() {
  // Closing the uinput descriptor removes the device.
  if (event_fd_ >= 0) port_->close(event_fd_);
  if (fd_ >= 0) port_->close(fd_);
}

base::Result<VirtualKeyboard> open_virtual_keyboard(UinputPort& port) {
  auto fd = port.open_uinput();
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&](const base::Error& error) -> base::Result<VirtualKeyboard> {
    port.close(*fd);
    return std::unexpected(error);
  };
  std::vector<std::pair<unsigned long, int>> bits{{UI_SET_EVBIT, EV_KEY}};
  for (std::uint32_t code = 1; code < kEvdevKeyCodeEnd; ++code) {
    if (!evdev_key_name(code).empty()) bits.emplace_back(UI_SET_KEYBIT, code);
  }
  bits.insert(bits.end(), {{UI_SET_EVBIT, EV_LED},
                           {UI_SET_LEDBIT, LED_NUML},
                           {UI_SET_LEDBIT, LED_CAPSL},
                           {UI_SET_LEDBIT, LED_SCROLLL},
                           {UI_SET_EVBIT, EV_MSC},
                           {UI_SET_MSCBIT, MSC_SCAN}});
  for (auto [request, value] : bits) {
    if (auto set = port.set_bit(*fd, request, value); !set) return fail(set.error());
  }
  uinput_setup setup{};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1234;
  setup.id.product = 0x5678;
  setup.id.version = 0x0111;
  std::strncpy(setup.name, kKeyboardName, sizeof setup.name - 1);
  if (auto done = port.dev_setup(*fd, setup); !done) return fail(done.error());
  if (auto done = port.dev_create(*fd); !done) return fail(done.error());

  auto sysname = port.sysname(*fd);
  if (!sysname) return fail(base::Error("Failed to find event, err: " + sysname.error().message()));
  if (!base::utf8_valid(*sysname)) {
    return fail(base::Error("Failed to find event, err: invalid utf-8 sequence"));
  }
  const std::string directory = "/sys/devices/virtual/input/" + *sysname;
  auto entries = port.list_dir(directory);
  if (!entries) return fail(entries.error());
  std::optional<std::string> event;
  for (const auto& name : *entries) {
    if (name.starts_with("event")) {
      event = name;
      break;
    }
  }
  if (!event) return fail(base::Error("Failed to find event of input: " + directory));
  auto event_fd = port.open_event_node("/dev/input/" + *event);
  if (!event_fd) return fail(event_fd.error());
  return VirtualKeyboard(port, *fd, *event_fd);
}

std::string describe_keyboard_data(const ipc::DataKeyboard& request) {
  return std::visit(
      [](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ipc::keyboard::Sequence>) {
          return fmt::format("Sequence(len={})", r.value.size());
        } else {
          const Key key = as_library_key(r.value);
          if (key.name == Key::Name::Layout && !std::is_same_v<R, ipc::keyboard::GetKeyState>) {
            return fmt::format("{}(Layout(<redacted>))", R::kName);
          }
          // Raw key codes come from the layout table and tell the character just as well.
          return fmt::format("{}({})", R::kName, redacted_key_text(key));
        }
      },
      request.value);
}

void input_char_wayland_key_event(char32_t c, bool down, VirtualKeyboard& keyboard,
                                  const UinputServiceDeps& deps) {
  if (!printable_ascii(c)) {
    LOG_DEBUG(kServiceTarget, "Skipping non-ASCII character key {} in uinput service",
              down ? "down" : "up");
    return;
  }
  if (auto portal = deps.portal_session ? deps.portal_session() : std::nullopt) {
    if ((*portal)(static_cast<std::uint32_t>(c), down)) return;
  }
  auto mapped = evdev_key_for(Key::character(c));
  if (!mapped) return;
  // The character itself stays out of the log: the Shift warnings name only the step.
  if (down) {
    if (mapped->shift) {
      if (auto r = write_key(keyboard, kLeftShift, 1); !r) {
        LOG_WARN(kServiceTarget,
                 "input_char_wayland_key_event: failed to press Shift for '<redacted>': {}",
                 r.error().message());
      }
    }
    if (auto r = write_key(keyboard, mapped->code, 1); !r) log_ignored(r.error().message());
  } else {
    if (auto r = write_key(keyboard, mapped->code, 0); !r) log_ignored(r.error().message());
    if (mapped->shift) {
      if (auto r = write_key(keyboard, kLeftShift, 0); !r) {
        LOG_WARN(kServiceTarget,
                 "input_char_wayland_key_event: failed to release Shift for '<redacted>': {}",
                 r.error().message());
      }
    }
  }
}

void input_text_wayland(std::u32string_view text, VirtualKeyboard& keyboard,
                        const UinputServiceDeps& deps) {
  const auto portal = deps.portal_session ? deps.portal_session() : std::nullopt;
  for (char32_t c : text) {
    if (!printable_ascii(c)) {
      LOG_DEBUG(kServiceTarget,
                "Skipping non-ASCII character in uinput service (no clipboard access)");
      continue;
    }
    if (portal) {
      if ((*portal)(static_cast<std::uint32_t>(c), true)) {
        if (auto up = (*portal)(static_cast<std::uint32_t>(c), false); !up) {
          LOG_WARN(kServiceTarget, "input_text_wayland: portal key-up failed for keysym {}: {}",
                   "<redacted>", up.error().message());
        }
        continue;
      }
    }
    auto mapped = evdev_key_for(Key::character(c));
    if (!mapped) continue;
    bool shift_down = false;
    if (mapped->shift) {
      if (auto r = write_key(keyboard, kLeftShift, 1); !r) {
        LOG_WARN(kServiceTarget, "input_text_wayland: failed to press Shift for '<redacted>'");
      } else {
        shift_down = true;
      }
    }
    if (auto r = write_events(
            keyboard, {make_event(EV_KEY, mapped->code, 1), make_event(EV_KEY, mapped->code, 0)});
        !r) {
      log_ignored(r.error().message());
    }
    if (shift_down) {
      if (auto r = write_key(keyboard, kLeftShift, 0); !r) log_ignored(r.error().message());
    }
  }
}

std::expected<bool, std::string> query_key_state(VirtualKeyboard& keyboard, const Key& key,
                                                 const UinputServiceDeps& deps) {
  UinputPort& port = keyboard.port();
  if (key.name == Key::Name::CapsLock || key.name == Key::Name::NumLock) {
    auto leds = port.led_bits(keyboard.event_fd());
    if (!leds) return false;
    const int bit = key.name == Key::Name::CapsLock ? LED_CAPSL : LED_NUML;
    return ((*leds)[0] & (1u << bit)) != 0;
  }
  auto keys = port.key_bits(keyboard.event_fd());
  if (!keys) {
    if (key.name != Key::Name::Raw) return false;
    if (auto [opened, repeats] =
            vqz_common::runtime::interval_elapsed(deps.limiters->key_state_error);
        opened) {
      LOG_ERROR(kServiceTarget, "Failed to query uinput layout modifier state: {}{}",
                keys.error().message(), repeats >= 2 ? fmt::format(" (x{})", repeats) : "");
    }
    return std::unexpected(keys.error().message());
  }
  auto either = [&](unsigned a, unsigned b) { return bit_set(*keys, a) || bit_set(*keys, b); };
  switch (key.name) {
    case Key::Name::Shift:
      return either(42, 54);
    case Key::Name::Control:
      return either(29, 97);
    case Key::Name::Alt:
      return either(56, 100);
    case Key::Name::Meta:
      return either(125, 126);
    case Key::Name::Raw:
      return key.raw >= 8 && key.raw - 8 < 768 && bit_set(*keys, key.raw - 8u);
    default:
      return false;
  }
}

asio::awaitable<void> handle_keyboard(ipc::IpcConnection& connection, VirtualKeyboard& keyboard,
                                      const ipc::DataKeyboard& request,
                                      const UinputServiceDeps& deps) {
  if (const auto* sequence = std::get_if<ipc::keyboard::Sequence>(&request.value)) {
    if (!sequence->value.empty()) input_text_wayland(decode_text(sequence->value), keyboard, deps);
    co_return;
  }
  if (const auto* state = std::get_if<ipc::keyboard::GetKeyState>(&request.value)) {
    auto answer = query_key_state(keyboard, as_library_key(state->value), deps);
    ipc::DataKeyboardResponse response{
        answer ? ipc::DataKeyboardResponse::Variant(ipc::keyboard_response::GetKeyState{*answer})
               : ipc::DataKeyboardResponse::Variant(
                     ipc::keyboard_response::GetKeyStateError{answer.error()})};
    ipc::Data reply{ipc::data::KeyboardResponse{response}};
    co_await send_uinput_reply(connection, std::move(reply));
    co_return;
  }
  if (const auto* click = std::get_if<ipc::keyboard::KeyClick>(&request.value)) {
    const Key key = as_library_key(click->value);
    if (key.name == Key::Name::Layout) {
      const char32_t one[1] = {key.layout};
      input_text_wayland(std::u32string_view(one, 1), keyboard, deps);
      co_return;
    }
    auto mapped = evdev_key_for(key);
    if (!mapped) co_return;
    if (auto r = write_events(
            keyboard, {make_event(EV_KEY, mapped->code, 1), make_event(EV_KEY, mapped->code, 0)});
        !r) {
      log_ignored(r.error().message());
    }
    co_return;
  }
  const bool down = std::holds_alternative<ipc::keyboard::KeyDown>(request.value);
  const Key key = down ? as_library_key(std::get<ipc::keyboard::KeyDown>(request.value).value)
                       : as_library_key(std::get<ipc::keyboard::KeyUp>(request.value).value);
  const std::int32_t value = down ? 1 : 0;
  if (key.name == Key::Name::Layout) {
    input_char_wayland_key_event(key.layout, down, keyboard, deps);
    co_return;
  }
  std::uint16_t code = 0;
  if (key.name == Key::Name::Raw) {
    if (key.raw < 8) {
      LOG_ERROR(kServiceTarget, "Invalid Raw keycode {} (must be >= 8 due to XKB offset), skipping",
                key.raw);
      co_return;
    }
    code = static_cast<std::uint16_t>(key.raw - 8);
  } else {
    auto mapped = evdev_key_for(key);
    if (!mapped) co_return;
    code = mapped->code;
  }
  if (auto r = write_key(keyboard, code, value); !r) log_ignored(r.error().message());
}

namespace {

asio::awaitable<void> keyboard_task(ipc::IpcConnection connection, const UinputServiceDeps* deps) {
  auto keyboard = open_virtual_keyboard(*deps->port);
  if (!keyboard) {
    LOG_ERROR(kServiceTarget, "Failed to create keyboard {}", keyboard.error().message());
    co_return;
  }
  LOG_DEBUG(kServiceTarget, "UInput keyboard device created successfully");
  for (;;) {
    auto next = co_await ipc::ipc_next(connection);
    if (!next) {
      LOG_INFO(kServiceTarget, "UInput keyboard ipc connection closed: {}", next.error().message());
      co_return;
    }
    if (!*next) continue;
    if (const auto* request = (*next)->get<ipc::data::Keyboard>()) {
      LOG_TRACE(kServiceTarget, "handle_keyboard received: {}",
                describe_keyboard_data(request->value));
      co_await handle_keyboard(connection, *keyboard, request->value, *deps);
    } else {
      LOG_WARN(kServiceTarget, "Unexpected data type in keyboard handler");
    }
  }
}

}  // namespace

void spawn_keyboard_handler(asio::any_io_executor executor, ipc::IpcConnection connection,
                            const UinputServiceDeps& deps) {
  LOG_DEBUG(kServiceTarget, "spawn_keyboard_handler: new keyboard handler connection");
  asio::co_spawn(executor, keyboard_task(std::move(connection), &deps), asio::detached);
}

}  // namespace libquorvane::server::uinput
