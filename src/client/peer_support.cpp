#include "src/client/peer_support.h"

#include <map>
#include <mutex>

#include "libs/vqz_common/config/config_util.h"
#include "libs/vqz_common/config/peer_config.h"
#include "src/client/login_config.h"

namespace libquorvane::client {

namespace {
std::mutex& screenshot_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::vector<std::uint8_t>>& screenshot_slot() {
  static std::optional<std::vector<std::uint8_t>> slot;
  return slot;
}
}  // namespace

void screenshot_slot_store(std::vector<std::uint8_t> bytes) {
  std::optional<std::vector<std::uint8_t>> previous;
  {
    std::lock_guard lock(screenshot_mutex());
    previous = std::exchange(screenshot_slot(), std::move(bytes));
  }
}

std::optional<std::vector<std::uint8_t>> screenshot_slot_take() {
  std::lock_guard lock(screenshot_mutex());
  return std::exchange(screenshot_slot(), std::nullopt);
}

void session_show_screenshot(const Session& session, std::string_view text) {
  session.call("screenshot", nlohmann::json::array({std::string(text)}));
}

void session_set_cursor_position(const Session& session, const vqz::CursorPosition& pos) {
  session.call("setCursorPosition", nlohmann::json::array({pos.x, pos.y}));
}

void session_update_displays(const Session& session,
                             const std::vector<vqz::DisplayInfo>& displays) {
  session.call("updateDisplays", nlohmann::json::array({displays_to_ui_value(displays)}));
}

nlohmann::json displays_to_ui_value(const std::vector<vqz::DisplayInfo>& displays) {
  auto out = nlohmann::json::array();
  for (const auto& d : displays) {
    out.push_back({{"x", d.x},
                   {"y", d.y},
                   {"width", d.width},
                   {"height", d.height},
                   {"cursor_embedded", d.cursor_embedded}});
  }
  return out;
}

nlohmann::json peer_info_to_ui(const std::vector<vqz::DisplayInfo>& displays) {
  return displays_to_ui_value(displays);
}

std::optional<std::string> link_lookup(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"quorvane docs home", "https://quorvane.org/docs/en/"},
      {"quorvane docs x11-required", "https://quorvane.org/docs/en/manual/linux/#x11-required"},
  };
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool peer_older_than_1_5_0(const SessionLoop& loop) {
  static const std::int64_t limit = peer_version_number("1.5.0");
  return loop.session.lc->read([](const SessionLoginConfig& c) { return c.version; }) < limit;
}

boost::asio::awaitable<void> new_hash_login_future(Session session, vqz::Hash hash,
                                                   std::string password_preset,
                                                   vqz_common::transport::FramedStream& stream) {
  co_await handle_login_hash(std::move(session), std::move(hash), std::move(password_preset),
                             stream);
}

void save_custom_resolution(LoginConfigCell& lc, std::int32_t display,
                            std::optional<std::pair<std::int32_t, std::int32_t>> size) {
  lc.write([&](SessionLoginConfig& c) {
    std::string key = std::to_string(display);
    PeerConfig config = vqz_common::config::load_peer_config(c.id);
    if (size) {
      config.custom_resolutions[key] = vqz_common::config::Resolution{size->first, size->second};
    } else {
      config.custom_resolutions.erase(key);
    }
    c.save_config(std::move(config));
  });
}

}  // namespace libquorvane::client
