#include "src/server/connection/login_handlers.h"

#include <utility>

namespace libquorvane::server::connection {

asio::awaitable<bool> LoginHandlers::dispatch_message(Connection& conn, vqz::Message message) {
  co_return co_await connection_dispatch_message(conn, std::move(message), deps_);
}

asio::awaitable<bool> LoginHandlers::send_logon_response(Connection& conn) {
  co_return co_await deps_.send_logon_response(conn);
}

std::shared_ptr<ConnectionHandlers> program_login_handlers() {
  return std::make_shared<LoginHandlers>(program_login_deps());
}

}  // namespace libquorvane::server::connection
