#include "src/server/start/mediator_requests.h"

#include "src/server/peer_accept.h"
#include "src/server/relay_accept.h"
#include "src/server/server.h"

namespace libquorvane::server {
namespace {

namespace mediator = rendezvous_mediator;

class ServerRequests final : public mediator::MediatorRequests {
 public:
  ServerRequests(std::shared_ptr<Server> server, const vqz_common::transport::Connector& connector,
                 RelayState& relay_state)
      : server_(std::move(server)), connector_(connector), relay_state_(relay_state) {}

  asio::awaitable<base::Result<void>> relay(mediator::RelayRequest request,
                                            mediator::RendezvousServerInfo rendezvous) override {
    return accept_relay_connection(std::move(request), std::move(rendezvous), server_, connector_,
                                   relay_state_);
  }

  asio::awaitable<base::Result<void>> peer_stream(
      std::optional<vqz::ControlPermissions> control_permissions,
      vqz_common::transport::FramedStream stream, asio::ip::tcp::endpoint peer,
      bool secure) override {
    return accept_peer_connection(std::move(control_permissions), std::nullopt, std::move(stream),
                                  peer, server_, secure);
  }

 private:
  std::shared_ptr<Server> server_;
  const vqz_common::transport::Connector& connector_;
  RelayState& relay_state_;
};

}  // namespace

std::shared_ptr<rendezvous_mediator::MediatorRequests> server_requests(
    std::shared_ptr<Server> server, const vqz_common::transport::Connector& connector,
    RelayState& relay_state) {
  return std::make_shared<ServerRequests>(std::move(server), connector, relay_state);
}

asio::awaitable<void> rendezvous_mediator_run(
    std::shared_ptr<Server> server, std::string address,
    rendezvous_mediator::MinCycleDurationHandle min_cycle_duration,
    rendezvous_mediator::OnlineTimes& online_times, rendezvous_mediator::MediatorState& state,
    const vqz_common::transport::Connector& connector, RelayState& relay_state) {
  rendezvous_mediator::MediatorSettings settings;
  settings.online_times = &online_times;
  settings.connector = &connector;
  settings.stream_threads = server ? server->stream_threads : nullptr;
  co_await rendezvous_mediator::rendezvous_mediator_run(
      std::move(address), std::move(min_cycle_duration),
      server_requests(std::move(server), connector, relay_state), state, settings);
}

}  // namespace libquorvane::server
