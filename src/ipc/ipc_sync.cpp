#include "src/ipc/ipc_sync.h"

#include "src/ipc/ipc_server.h"

namespace libquorvane::ipc {

base::Error start_ipc_server_blocking(std::string postfix, IpcHandler& handler,
                                      vqz_common::runtime::BlockingLane peer_checks,
                                      DesktopSessionSource& desktop) {
  auto served =
      block_on(ipc_server_loop(std::move(postfix), handler, std::move(peer_checks), desktop));
  return served ? std::move(*served) : std::move(served.error());
}

}  // namespace libquorvane::ipc
