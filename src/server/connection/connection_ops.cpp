#include "src/server/connection/connection_ops.h"

#include <string>

#include "src/server/connection/main_loop.h"

namespace libquorvane::server::connection {

std::optional<std::int32_t> display_at(const std::vector<ports::DisplayRect>& displays,
                                       std::int32_t x, std::int32_t y) {
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (x < d.x || y < d.y) continue;
    const double dx = static_cast<double>(x - static_cast<std::int64_t>(d.x)) * d.scale;
    const double dy = static_cast<double>(y - static_cast<std::int64_t>(d.y)) * d.scale;
    if (dx < d.width && dy < d.height) return static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

asio::awaitable<void> follow_cursor_display(Connection& conn, std::int32_t x, std::int32_t y) {
  if (conn.multi_display) co_return;
  const auto index = display_at(conn.deps.displays->current(), x, y);
  if (!index || *index == conn.current_display) co_return;
  vqz::Message message;
  message.mut_misc().set_follow_current_display(*index);
  co_await send_message(conn, message);
}

void refresh_video(Connection& conn, std::optional<std::int32_t> display) {
  if (!conn.server) return;
  std::string only;
  if (display) only = (conn.is_view_camera ? "camera" : "monitor") + std::to_string(*display);
  conn.server->with_services(ports::ServerLock::kRead, [&](ports::ServiceTable& table) {
    for (const auto& name : table.names()) {
      if (!only.empty() && name != only) continue;
      if (!name.starts_with("monitor") && !name.starts_with("camera")) continue;
      if (auto* found = table.find(name)) found->set_option("refresh", "1");
    }
  });
}

}  // namespace libquorvane::server::connection
