#pragma once

// Blocking forms of the IPC requests: each call runs one request on a throw-away current-thread
// runtime (block_on). Only for threads that drive no runtime themselves.

#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/runtime/blocking_pool.h"

namespace libquorvane::ipc {

// Every blocking form enters the runtime through the one blocking entry: its result is always a
// value, and a call made inside another blocking call gets an error instead of stalling it.
using vqz_common::runtime::block_on;

class IpcHandler;
class DesktopSessionSource;
// Serves a postfix with `handler` on this thread until serving fails; the service channels'
// peer checks run on `peer_checks` and ask `desktop` for the active user.
base::Error start_ipc_server_blocking(std::string postfix, IpcHandler& handler,
                                      vqz_common::runtime::BlockingLane peer_checks,
                                      DesktopSessionSource& desktop);

}  // namespace libquorvane::ipc
