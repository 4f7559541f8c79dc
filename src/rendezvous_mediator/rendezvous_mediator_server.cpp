// The mediator's requests wired to the server's stream and relay acceptance.

#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/peer_accept.h"
#include "src/server/relay_accept.h"

namespace libquorvane::rendezvous_mediator {
namespace {

class ServerRequests final : public MediatorRequests {
 public:
  explicit ServerRequests(std::shared_ptr<server::Server> server) : server_(std::move(server)) {}

  asio::awaitable<base::Result<void>> relay(server::RelayRequest request,
                                            server::RendezvousServerInfo rendezvous) override {
    return server::accept_relay_connection(std::move(request), std::move(rendezvous), server_);
  }

  asio::awaitable<base::Result<void>> peer_stream(
      std::optional<vqz::ControlPermissions> control_permissions, FramedStream stream,
      asio::ip::tcp::endpoint peer, bool secure) override {
    return server::accept_peer_connection(std::move(control_permissions), std::nullopt,
                                          std::move(stream), peer, server_, secure);
  }

 private:
  std::shared_ptr<server::Server> server_;
};

}  // namespace

std::shared_ptr<MediatorRequests> server_requests(std::shared_ptr<server::Server> server) {
  return std::make_shared<ServerRequests>(std::move(server));
}

asio::awaitable<void> rendezvous_mediator_run(std::shared_ptr<server::Server> server,
                                              std::string address,
                                              MinCycleDurationHandle min_cycle_duration) {
  co_await rendezvous_mediator_run(std::move(address), std::move(min_cycle_duration),
                                   server_requests(std::move(server)));
}

}  // namespace libquorvane::rendezvous_mediator
