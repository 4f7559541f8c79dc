#pragma once

// The controlled side's connection as this program builds it: the login road over the
// configuration store and this machine, the connection's neighbours, and the entry that runs
// every admitted stream with them. Built once per process; every connection shares the result.

#include "src/auth_2fa/totp.h"
#include "src/ipc/ipc_auth.h"
#include "src/main/server_capture_wiring.h"
#include "src/main/server_registries_wiring.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/login_request.h"
#include "src/server/connection_entry.h"
#include "src/server/input_service/input_service.h"
#include "src/server/interfaces/neighbours.h"
#include "src/server/interfaces/session_registry.h"
#include "src/server/login_failure_check/login_failure_check.h"
#include "src/server/login_failure_check/temporary_password_failures.h"

namespace quorvane {

// What the logins of one process remember between connections: the failure tables, the
// temporary password's failure count and the second factor's accepted steps.
struct ServerLoginRecords {
  ServerLoginRecords();

  libquorvane::server::login_failure_check::LoginFailurePolicy failures;
  libquorvane::server::login_failure_check::TemporaryPasswordFailures temporary_password;
  libquorvane::auth_2fa::TotpReplayGuard totp_guard;
};

// The login road over the configuration store, `records` and this machine, whose active desktop
// user `desktop` names (both outlive the deps).
libquorvane::server::connection::LoginDeps server_login_deps(
    ServerLoginRecords& records, libquorvane::ipc::DesktopSessionSource& desktop);

// A connection's deps with the program's `neighbours`, options and login handlers (over
// `records` and `desktop`, which outlive them), its blocking work on `lanes`, its logon through
// `logon` and the server's `registries`.
libquorvane::server::connection::ConnectionDeps server_connection_deps(
    libquorvane::server::connection::ConnectionLanes lanes,
    std::shared_ptr<const libquorvane::server::connection::LogonEnvironment> logon,
    const libquorvane::server::interfaces::ServerNeighbours& neighbours,
    std::shared_ptr<libquorvane::server::connection::ConnectionRegistries> registries,
    ServerLoginRecords& records, libquorvane::ipc::DesktopSessionSource& desktop);

// What the managed-service side (above the server) hands every connection: the registry of the
// running sessions (none: the connections register nowhere, so no session can be ended from
// outside).
struct ConnectionRelayPorts {
  std::shared_ptr<libquorvane::server::interfaces::SessionRegistry> sessions;
};

// The connection built from the above, with `capture` as its displays and video, `input` as
// its input and `relay` as its managed-service ports: the entry the server is made with; the
// entry owns the login records. Its started processes join the registries' child list; the
// registries, the capture, the input service, `desktop` (the active desktop user) and
// `stream_threads` (the process's, for the audit posts' tunnel) must outlive every connection.
libquorvane::server::ConnectionEntry server_connection_entry(
    libquorvane::server::connection::ConnectionLanes lanes,
    libquorvane::server::interfaces::ServerNeighbours neighbours, ServerRegistries& registries,
    ServerCapture& capture, libquorvane::server::input_service::InputService& input,
    libquorvane::ipc::DesktopSessionSource& desktop,
    vqz_common::transport::StreamThreads& stream_threads, ConnectionRelayPorts relay);

}  // namespace quorvane
