#include "src/ipc/ipc_sync.h"

#include "src/ipc/ipc_server.h"

namespace libquorvane::ipc {

int& detail::blocking_depth() {
  thread_local int depth = 0;
  return depth;
}

base::Error start_ipc_server_blocking(std::string postfix) {
  return run_blocking(ipc_server_loop(std::move(postfix)));
}

}  // namespace libquorvane::ipc
