#include "src/server/connection/dispatch.h"

namespace libquorvane::server::connection {

asio::awaitable<bool> dispatch_authorized_message(Connection&, vqz::Message) { co_return true; }

}  // namespace libquorvane::server::connection
