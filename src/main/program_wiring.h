#pragma once

#include <cstddef>

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "src/core_main/cli_roles.h"
#include "src/ipc/ipc_auth.h"
#include "src/main/server_input_wiring.h"
#include "src/server/start/server_start.h"

namespace quorvane {

// Builds what this process's roles are made of, and installs the few process-wide answers the
// libraries below ask for (which rendezvous servers are of the product family). Called once by
// the process entry before any option is read.
// The one blocking pool's size: the sum of the lanes the roles take, so that each kind of
// blocking work always finds its own share free.
inline constexpr std::size_t kBlockingThreads =
    libquorvane::server::kServerBlockingThreads + ServerInput::kBlockingThreads +
    libquorvane::server::connection::ConnectionLanes::kThreads;

// Blocking work of every role runs on `blocking`, which lives as long as the process and holds
// kBlockingThreads. `desktop` names the active desktop user to every role that asks; it lives
// as long as the process too. Every part that connects over TLS or posts to the API shares `tls`
// (what the program learned of its TLS peers), every outgoing link of every role goes through
// `connector` (built over `tls`), and every keyed stream of every role works on
// `stream_threads`; all three outlive the wiring.
libquorvane::core_main::ProgramWiring wire_program(
    vqz_common::runtime::BlockingPool& blocking, libquorvane::ipc::DesktopSessionSource& desktop,
    vqz_common::transport::TlsMemory& tls, const vqz_common::transport::Connector& connector,
    vqz_common::transport::StreamThreads& stream_threads);

}  // namespace quorvane
