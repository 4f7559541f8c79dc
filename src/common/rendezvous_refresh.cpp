#include "src/common/rendezvous_refresh.h"

#include "src/ipc/ipc_requests.h"
#include "src/ipc/ipc_sync.h"

namespace libquorvane::common {

void refresh_rendezvous_server(const std::function<void()>& test_here) {
  if (!ipc::block_on(ipc::request_rendezvous_test()) && test_here) test_here();
}

}  // namespace libquorvane::common
