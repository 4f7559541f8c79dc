#include "src/server/connection/privacy_off.h"

#include <utility>

#include "src/server/connection/main_loop.h"
#include "src/server/connection/shared_ops.h"

namespace libquorvane::server::connection {

asio::awaitable<void> handle_privacy_off(Connection& conn, std::string impl_key) {
  interfaces::PrivacyMode* privacy = conn.deps.privacy_mode.get();
  if (privacy && privacy->supported()) {
    PrivacyOffResult result(privacy->turn_off(conn.id));
    co_await send_message(conn, privacy_off_notice(result, impl_key));
    co_return;
  }
  vqz::BackNotification notice;
  notice.set_privacy_mode_state(vqz::BackNotification_PrivacyModeState::PrvNotSupported);
  notice.impl_key = std::move(impl_key);
  notice.details = kPrivacyModeNotSupported;
  vqz::Message message;
  message.mut_misc().set_back_notification(std::move(notice));
  co_await send_message(conn, message);
}

}  // namespace libquorvane::server::connection
