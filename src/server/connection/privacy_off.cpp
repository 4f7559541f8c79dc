#include "src/server/connection/privacy_off.h"

#include <utility>

#include "src/privacy_mode/privacy_mode.h"
#include "src/server/connection/connection_registries.h"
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
  co_await send_message(conn, privacy_mode::privacy_mode_reply(
                                  vqz::BackNotification_PrivacyModeState::PrvNotSupported,
                                  kPrivacyModeNotSupported, std::move(impl_key)));
}

namespace {

// The server's list of authorised connections as privacy mode closes the others: visited with
// the list locked (after the privacy-mode lock, which the caller holds).
class AuthedConnsView final : public privacy_mode::AuthorisedConnections {
 public:
  explicit AuthedConnsView(std::shared_ptr<ConnectionRegistries> registries)
      : registries_(std::move(registries)) {}
  void for_each(
      const std::function<void(const privacy_mode::AuthorisedConnection&)>& visit) override {
    auto locked = registries_->authed_conns.lock();
    for (const raii::AuthedConn& c : locked.conns) visit({c.conn_id, c.conn_type, &c.close_sender});
  }

 private:
  std::shared_ptr<ConnectionRegistries> registries_;
};

}  // namespace

interfaces::PrivacyModeOn privacy_on_request(Connection& conn, std::string impl_key) {
  interfaces::PrivacyModeOn request;
  request.conn_id = conn.id;
  request.conn_type = conn.authorized_type;
  request.permitted = conn.privacy_mode;
  request.impl_key = std::move(impl_key);
  request.executor = conn.executor;
  request.reply_to = conn.subscriber.main;
  if (conn.deps.registries)
    request.authorised = std::make_shared<AuthedConnsView>(conn.deps.registries);
  return request;
}

}  // namespace libquorvane::server::connection
