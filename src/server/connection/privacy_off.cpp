#include "src/server/connection/privacy_off.h"

namespace libquorvane::server::connection {

asio::awaitable<void> handle_privacy_off(Connection&, std::string_view) { co_return; }

}  // namespace libquorvane::server::connection
