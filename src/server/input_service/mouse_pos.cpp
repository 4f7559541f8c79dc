#include "src/server/input_service/mouse_pos.h"

#include <algorithm>
#include <chrono>

namespace libquorvane::server::input_service {

namespace {

std::int64_t wall_ms(const base::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace

base::Result<void> mouse_pos_pass(const service::PlainServiceHandle& service, MousePosState& state,
                                  const MousePosSources& sources) {
  const service::CursorPosition position = sources.cursor->get();
  if (!position.known()) return {};
  if (state.last.known() && (position.x != state.last.x || position.y != state.last.y)) {
    const std::int64_t now = wall_ms(*sources.clock);
    const service::PeerInput input = sources.peer_input->get();
    const std::int32_t skip = now - input.time_ms <= kRecentPeerInputMs ? input.connection_id : 0;
    vqz::Message message;
    vqz::CursorPosition cursor;
    cursor.x = position.x;
    cursor.y = position.y;
    message.set_cursor_position(std::move(cursor));
    service.send_except(std::move(message), skip);
  }
  state.last = position;
  return {};
}

}  // namespace libquorvane::server::input_service
