#include "src/auth_2fa/service_setup_host.h"

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "src/ipc/ipc_requests.h"

namespace libquorvane::auth_2fa {

void ServiceSetupHost::set_option_via_service(const std::string& key, const std::string& value) {
  ipc::set_option_via_server(key, value);
}

}  // namespace libquorvane::auth_2fa
