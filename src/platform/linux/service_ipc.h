#pragma once

// What the root service and the IPC code share on Linux: the body of the service's own IPC
// thread ("_service") and the test whether the transport settings leave plain connections.

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_handler.h"

namespace libquorvane::platform::linux {

// The channel the root service serves.
inline constexpr const char* kServiceIpcPostfix = "_service";

// Serves "_service" with `handler` on a current-thread runtime of this thread until the server
// ends, then logs why at debug level and returns; it is not started again. The peer checks run
// on `peer_checks` and ask `desktop` for the active user; all three outlive the call.
void run_service_ipc_listener(ipc::IpcHandler& handler,
                              vqz_common::runtime::BlockingLane peer_checks,
                              ipc::DesktopSessionSource& desktop);

// No SOCKS proxy is configured and "allow-websocket" is not exactly "Y" (the IPC code's
// direct-mode test, read afresh on every call).
inline bool websocket_disabled() { return ipc::is_direct_mode(); }

}  // namespace libquorvane::platform::linux
