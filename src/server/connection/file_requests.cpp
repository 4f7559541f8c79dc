#include "src/server/connection/file_requests.h"

namespace libquorvane::server::connection {

asio::awaitable<bool> handle_file_action(Connection&, const vqz::FileAction&) { co_return true; }

void handle_file_response(Connection&, const vqz::FileResponse&) {}

void file_permission_changed(Connection&, bool) {}

bool file_transfer_allowed(const Connection& conn) { return conn.file; }

}  // namespace libquorvane::server::connection
