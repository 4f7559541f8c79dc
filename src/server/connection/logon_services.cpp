#include "src/server/connection/logon_services.h"

#include "src/server/connection/connection.h"

namespace libquorvane::server::connection {

void subscribe_desktop_services(Connection&) {}

void subscribe_camera_service(Connection&) {}

boost::asio::awaitable<void> start_terminal_session(Connection&) { co_return; }

boost::asio::awaitable<void> handle_terminal_action(Connection&, const vqz::TerminalAction&) {
  co_return;
}

}  // namespace libquorvane::server::connection
