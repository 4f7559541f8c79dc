#include "src/platform/linux/service_ipc.h"

#include <source_location>

#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_sync.h"

namespace libquorvane::platform::linux {

void run_service_ipc_listener(ipc::IpcHandler& handler,
                              vqz_common::runtime::BlockingLane peer_checks,
                              ipc::DesktopSessionSource& desktop) {
  const base::Error ended =
      ipc::start_ipc_server_blocking(kServiceIpcPostfix, handler, std::move(peer_checks), desktop);
  const auto at = std::source_location::current();
  LOG_DEBUG("libquorvane::platform::linux", "{}, {}:{}:{}", ended.message(), at.file_name(),
            at.line(), at.column());
}

}  // namespace libquorvane::platform::linux
