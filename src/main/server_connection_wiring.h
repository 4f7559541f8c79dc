#pragma once

// The controlled side's connection as this program builds it: the login road over the
// configuration store and this machine, the connection's neighbours, and the entry that runs
// every admitted stream with them. Built once per process; every connection shares the result.

#include "src/auth_2fa/totp.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/login_request.h"
#include "src/server/interfaces/neighbours.h"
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

// The login road over the configuration store, `records` and this machine.
libquorvane::server::connection::LoginDeps server_login_deps(ServerLoginRecords& records);

// A connection's deps with the program's `neighbours`, options and login handlers (over
// `records`, which outlives them), its blocking work on `lanes` and its logon through `logon`.
libquorvane::server::connection::ConnectionDeps server_connection_deps(
    libquorvane::server::connection::ConnectionLanes lanes,
    std::shared_ptr<const libquorvane::server::connection::LogonEnvironment> logon,
    const libquorvane::server::interfaces::ServerNeighbours& neighbours,
    ServerLoginRecords& records);

// Installs the connection built from the above, with the capture and input sides as its
// displays, video and input, as the server's connection entry; the entry owns the login records.
void install_server_connection_entry(libquorvane::server::connection::ConnectionLanes lanes,
                                     libquorvane::server::interfaces::ServerNeighbours neighbours);

}  // namespace quorvane
