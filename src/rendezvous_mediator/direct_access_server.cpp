// The direct-access listener wired to the server's stream acceptance.

#include "src/rendezvous_mediator/direct_access.h"
#include "src/server/peer_accept.h"

namespace libquorvane::rendezvous_mediator {

asio::awaitable<void> direct_access_listener(std::shared_ptr<server::Server> server) {
  DirectAccessSettings settings;
  settings.hand_over = [server](vqz_common::transport::FramedStream stream, tcp::endpoint peer) {
    // The accept side runs the key exchange of direct streams on its own.
    return server::accept_peer_connection(std::nullopt, std::nullopt, std::move(stream), peer,
                                          server, false);
  };
  co_await direct_access_listener(server, std::move(settings));
}

}  // namespace libquorvane::rendezvous_mediator
