#include "src/main/server_start_wiring.h"

#include <utility>

#include "src/server/start/program_server_start.h"

namespace quorvane {

namespace server = libquorvane::server;

ServerStartWiring::ServerStartWiring(vqz_common::runtime::BlockingPool& blocking,
                                     server::ServerCaptureParts& capture,
                                     server::ServerStartInput input,
                                     server::ServerStartRecords records) {
  deps_.pauses = &records.pauses;
  deps_.mediator = &records.mediator;
  // A retry, or the server hosted beside a process that found none, runs over the same answers.
  auto program = std::make_shared<server::ProgramServerStart>(
      blocking, capture, input,
      [this](bool is_server, bool no_server) { start(is_server, no_server); }, std::move(records));
  deps_.facts = program;
  deps_.threads = program;
  deps_.parts = program;
  deps_.uinput = server::system_uinput_setup(input.input, input.layout);
}

void ServerStartWiring::start(bool is_server, bool no_server) const {
  server::server_start(is_server, no_server, deps_);
}

}  // namespace quorvane
