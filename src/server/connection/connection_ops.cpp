#include "src/server/connection/connection_ops.h"

#include <string>

#include "src/server/connection/main_loop.h"
#include "src/server/connection/shared_ops.h"

namespace libquorvane::server::connection {

asio::awaitable<void> follow_cursor_display(Connection& conn, std::int32_t x, std::int32_t y) {
  const auto index = follow_cursor_display_target(
      conn.multi_display,
      conn.multi_display ? std::vector<interfaces::DisplayRect>{} : conn.deps.displays->current(),
      conn.current_display, x, y);
  if (!index) co_return;
  vqz::Message message;
  message.mut_misc().set_follow_current_display(*index);
  co_await send_message(conn, message);
}

void refresh_video(Connection& conn, std::optional<std::int32_t> display) {
  if (!conn.server) return;
  std::optional<ScreenKind> source;
  if (display) source = conn.is_view_camera ? ScreenKind::kCamera : ScreenKind::kDisplay;
  const auto index = static_cast<std::uint32_t>(display.value_or(0));
  conn.server->with_services(interfaces::ServerLock::kRead, [&](interfaces::ServiceMap& services) {
    refresh_video_services(services, source, index);
  });
}

}  // namespace libquorvane::server::connection
