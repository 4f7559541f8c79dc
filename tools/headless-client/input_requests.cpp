#include "tools/headless-client/input_requests.h"

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/utf8_text.h"
#include "src/client/window_data.h"
#include "tools/headless-client/script_members.h"

namespace headless {
namespace {

namespace client = libquorvane::client;
using nlohmann::json;

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The code points of UTF-8 text; nullopt for bytes that are not UTF-8.
std::optional<std::vector<std::uint32_t>> code_points(std::string_view text) {
  if (!base::utf8_valid(text)) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int more = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    std::uint32_t c = more == 0 ? b : b & (0x3Fu >> more);
    for (int k = 1; k <= more; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

void send_key(const client::Session& session, vqz::KeyEvent event) {
  vqz::Message msg;
  msg.set_key_event(std::move(event));
  session.send_message(std::move(msg));
}

void send_mouse(const client::Session& session, std::int32_t mask, std::int32_t x, std::int32_t y) {
  vqz::Message msg;
  auto& mouse = msg.mut_mouse_event();
  mouse.mask = mask;
  mouse.x = x;
  mouse.y = y;
  session.send_message(std::move(msg));
}

// The button bits of a mouse event's mask (above its three type bits).
std::optional<std::int32_t> button_bits(const std::string& name) {
  if (name == "left") return 1;
  if (name == "right") return 2;
  if (name == "wheel") return 4;
  if (name == "back") return 8;
  if (name == "forward") return 16;
  return std::nullopt;
}

constexpr std::int32_t kMouseMove = 0;
constexpr std::int32_t kMouseDown = 1;
constexpr std::int32_t kMouseUp = 2;

bool is_int(const json& item, const char* name) {
  return item.contains(name) && item[name].is_number_integer();
}

}  // namespace

bool send_input_request(const client::Session& session, const json& item, const Print& print) {
  const std::string type = member<std::string>(item, "type", {}).value_or("");
  auto bad = [&](const char* why) {
    print({{"event", "input-error"}, {"type", type}, {"error", why}});
    return true;
  };
  if (type == "keys") {
    if (!item.contains("text") || !item["text"].is_string()) return bad("no text");
    auto chars = code_points(item["text"].get<std::string>());
    if (!chars) return bad("the text is not UTF-8");
    print({{"event", "sent"}, {"type", type}, {"count", chars->size()}, {"at_ns", monotonic_ns()}});
    for (std::uint32_t c : *chars) {
      vqz::KeyEvent event;
      event.mode = vqz::KeyboardMode::Legacy;
      event.press = true;
      event.set_chr(c);
      send_key(session, std::move(event));
    }
    return true;
  }
  if (type == "keycodes") {
    if (!item.contains("codes") || !item["codes"].is_array()) return bad("no codes");
    std::vector<std::uint32_t> codes;
    for (const json& code : item["codes"]) {
      if (!code.is_number_unsigned() || code.get<std::uint64_t>() > 0xFFFF) {
        return bad("a code is not a key code");
      }
      codes.push_back(code.get<std::uint32_t>());
    }
    print({{"event", "sent"}, {"type", type}, {"count", codes.size()}, {"at_ns", monotonic_ns()}});
    for (std::uint32_t code : codes) {
      for (bool down : {true, false}) {
        vqz::KeyEvent event;
        event.mode = vqz::KeyboardMode::Map;
        event.down = down;
        event.set_chr(code);
        send_key(session, std::move(event));
      }
    }
    return true;
  }
  if (type == "click" || type == "press") {
    if (!is_int(item, "x") || !is_int(item, "y")) return bad("no position");
    const auto x = item["x"].get<std::int64_t>(), y = item["y"].get<std::int64_t>();
    if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) {
      return bad("the position is out of range");
    }
    const auto name = member<std::string>(item, "button", "left");
    const auto button = name ? button_bits(*name) : std::nullopt;
    if (!button) return bad("unknown button");
    print({{"event", "sent"}, {"type", type}, {"count", 1}, {"at_ns", monotonic_ns()}});
    const auto px = static_cast<std::int32_t>(x), py = static_cast<std::int32_t>(y);
    send_mouse(session, kMouseMove, px, py);
    send_mouse(session, kMouseDown | (*button << 3), px, py);
    // A press holds the button down: a drag that the session's end cuts off.
    if (type == "click") send_mouse(session, kMouseUp | (*button << 3), px, py);
    return true;
  }
  if (type == "ping") {
    if (!is_int(item, "id")) return bad("no id");
    const auto id = item["id"].get<std::int64_t>();
    print({{"event", "sent"}, {"type", type}, {"id", id}, {"at_ns", monotonic_ns()}});
    vqz::Message msg;
    auto& probe = msg.mut_test_delay();
    probe.time = id;
    probe.from_client = true;
    session.send_message(std::move(msg));
    return true;
  }
  return false;
}

boost::asio::awaitable<void> print_ping_echo(client::SessionLoop& loop, vqz::TestDelay delay,
                                             vqz_common::transport::FramedStream& peer,
                                             const Print& print) {
  if (delay.from_client) {
    print({{"event", "pong"}, {"id", delay.time}, {"at_ns", monotonic_ns()}});
    co_return;
  }
  co_await client::handle_test_delay(loop.session, std::move(delay), peer);
}

}  // namespace headless
