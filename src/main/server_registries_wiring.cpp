#include "src/main/server_registries_wiring.h"

#include <utility>

#include "src/internal_relay/host_status.h"
#include "src/server/interfaces/host_views.h"

namespace quorvane {

namespace server = libquorvane::server;

ServerRegistries::ServerRegistries(const vqz_common::transport::Connector& connector,
                                   server::ServerPlatformSides sides,
                                   vqz_common::transport::TlsMemory* tls_memory)
    : connections(std::make_shared<server::connection::ConnectionRegistries>()),
      sessions(std::make_shared<libquorvane::internal_relay::SessionRegistry>()),
      unauthenticated(std::make_shared<server::UnauthenticatedConnections>()),
      terminals(std::make_shared<server::terminal_service::TerminalHost>(
          server::terminal_service::TerminalDeps{.active_user =
                                                     server::terminal_service::seat0_active_user})),
      connector(connector),
      ipc(*connections, sessions, std::move(sides),
          std::make_shared<server::interfaces::ProgramHostViews>(), api_sync, online_times,
          mediator, audio_input, server::ServerRendezvousRecords{connector, relay_state, nat_test},
          terminals.get(), tls_memory),
      tls_memory(tls_memory) {
  ipc.host().set_status_json([] { return libquorvane::internal_relay::host_status_json(); });
  ipc.host().set_connection_error_text([this] { return relay.connection_error_text(); });
}

}  // namespace quorvane
