// The direct-access listener wired to the server's stream acceptance.

#include "src/rendezvous_mediator/direct_access.h"
#include "src/server/peer_accept.h"
#include "src/server/start/mediator_requests.h"

namespace libquorvane::server {

asio::awaitable<void> direct_access_listener(std::shared_ptr<Server> server) {
  rendezvous_mediator::DirectAccessSettings settings;
  settings.hand_over = [server](vqz_common::transport::FramedStream stream,
                                asio::ip::tcp::endpoint peer) {
    // The accept side runs the key exchange of direct streams on its own.
    return accept_peer_connection(std::nullopt, std::nullopt, std::move(stream), peer, server,
                                  false);
  };
  co_await rendezvous_mediator::direct_access_listener(std::move(settings));
}

}  // namespace libquorvane::server
