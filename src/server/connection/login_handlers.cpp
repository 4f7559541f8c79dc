#include "src/server/connection/login_handlers.h"

#include <utility>

#include "src/server/connection/main_loop.h"
#include "src/server/connection/read_results.h"
#include "src/server/connection/voice_call.h"

namespace libquorvane::server::connection {

asio::awaitable<bool> LoginHandlers::dispatch_message(Connection& conn, vqz::Message message) {
  co_return co_await connection_dispatch_message(conn, std::move(message), deps_);
}

std::optional<bool> LoginHandlers::dispatch_message_at_once(Connection& conn,
                                                            vqz::Message& message) {
  return connection_dispatch_at_once(conn, message, deps_);
}

asio::awaitable<bool> LoginHandlers::send_logon_response(Connection& conn) {
  co_return co_await deps_.send_logon_response(conn);
}

asio::awaitable<void> LoginHandlers::voice_call_response(Connection& conn, bool accepted) {
  co_await answer_voice_call(conn, accepted);
}

asio::awaitable<void> LoginHandlers::close_voice_call(Connection& conn) {
  end_voice_call(conn);
  co_await send_message(conn, voice_call_request(conn, false));
}

asio::awaitable<void> LoginHandlers::read_job_result(Connection& conn, ipc::Data result) {
  co_await handle_read_job_result(conn, std::move(result));
}

bool LoginHandlers::has_read_jobs(Connection& conn) { return connection::has_read_jobs(conn); }

asio::awaitable<base::Result<void>> LoginHandlers::step_read_jobs(Connection& conn) {
  co_return co_await connection::step_read_jobs(conn);
}

}  // namespace libquorvane::server::connection
