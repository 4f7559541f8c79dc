#include "src/main/server_registries_wiring.h"

#include "src/server/capture_wiring.h"
#include "src/server/input_service_program.h"
#include "src/server/interfaces/host_views.h"

namespace quorvane {

namespace server = libquorvane::server;

namespace {

server::ServerPlatformSides program_platform_sides() {
  server::ServerPlatformSides sides;
  sides.portal_session_held = [] { return server::portal_session_held(); };
  sides.release_portal_state = [] { server::portal_state_release_task(); };
  sides.fix_key_down_timeout_at_exit = [] {
    server::process_input_service().fix_key_down_timeout_at_exit();
  };
  return sides;
}

}  // namespace

ServerRegistries::ServerRegistries()
    : connections(std::make_shared<server::connection::ConnectionRegistries>()),
      unauthenticated(std::make_shared<server::UnauthenticatedConnections>()),
      ipc(*connections, program_platform_sides(),
          std::make_shared<server::interfaces::ProgramHostViews>()) {}

}  // namespace quorvane
