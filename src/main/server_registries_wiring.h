#pragma once

// The server's process-wide records, built once by the program's wiring and handed down from
// here: the lists every connection joins (the authorised connections and the recent sessions
// among them, with the wake-lock and portal-close threads that follow them), the table of
// streams not logged in yet, the child processes the reaper collects, the IPC handler's services
// over them, and the real pauses of the server start's loops. The wiring owns them and main never
// destroys the wiring (the process ends in end_server_process), so the threads that still read
// them while the process exits (the IPC endpoint, the interrupt path, the reaper, the wake-lock
// thread) find them alive.

#include <memory>

#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/nat_test_probe.h"
#include "src/internal_relay/relay_state.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/relay_accept.h"
#include "src/server/server_threads.h"
#include "src/server/start/pauses.h"
#include "src/server/start/server_ipc_services.h"
#include "src/server/terminal_service/terminal_service.h"
#include "src/server/unauthenticated.h"
#include "src/vqzs_http/heartbeat.h"

namespace quorvane {

struct ServerRegistries {
  // The server's outgoing links (the mediators, the relays, the tests beside them) go through
  // `connector`, which outlives this. The IPC handler's platform control asks `sides` (empty: no
  // portal session, nothing to do). The IPC services, the heartbeat and the connections' audit
  // posts share `tls_memory` (null: each keeps its own).
  explicit ServerRegistries(const vqz_common::transport::Connector& connector,
                            libquorvane::server::ServerPlatformSides sides = {},
                            vqz_common::transport::TlsMemory* tls_memory = nullptr);
  ServerRegistries(const ServerRegistries&) = delete;
  ServerRegistries& operator=(const ServerRegistries&) = delete;

  // The server-API sync (its events, snapshot flag and start), when each ID server last
  // answered this process's mediators and the flags and texts those mediators share with the
  // server start's cycles: the IPC services read all three.
  libquorvane::vqzs_http::ApiSync api_sync;
  libquorvane::rendezvous_mediator::OnlineTimes online_times;
  libquorvane::rendezvous_mediator::MediatorState mediator;
  std::shared_ptr<libquorvane::server::connection::ConnectionRegistries> connections;
  // The running sessions: every connection registers in it, the IPC's end of all sessions and
  // the remote quit tell them to close through it.
  std::shared_ptr<libquorvane::internal_relay::SessionRegistry> sessions;
  std::shared_ptr<libquorvane::server::UnauthenticatedConnections> unauthenticated;
  libquorvane::server::ChildProcesses children;
  // The terminal services' host: the connections' terminals and the IPC's count of them.
  std::shared_ptr<libquorvane::server::terminal_service::TerminalHost> terminals;
  // The audio service's voice-call input and restart request: the IPC audio control, the
  // connections' voice calls and the service's runs share it.
  libquorvane::server::audio_service::AudioInputRecord audio_input;

  // The program's connector (as handed in), the relay acceptance's last failure, which the
  // IPC's host status shows, and the NAT test the server start's thread and the IPC's requests
  // share (one runs at a time).
  const vqz_common::transport::Connector& connector;
  libquorvane::server::RelayState relay_state;
  libquorvane::common::NatTestRunner nat_test{connector};
  // The connection error the IPC answers, over `mediator` and `relay_state`.
  libquorvane::internal_relay::RelayState relay{mediator, relay_state};

  // Over `connections`, with the capture and input sides' answers.
  libquorvane::server::ServerIpcServices ipc;
  libquorvane::server::Pauses pauses;
  vqz_common::transport::TlsMemory* tls_memory;
};

}  // namespace quorvane
