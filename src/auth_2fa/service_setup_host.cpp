#include "src/auth_2fa/service_setup_host.h"

#include "src/ipc/ipc_requests.h"

namespace libquorvane::auth_2fa {

boost::asio::awaitable<std::string> get_id_via_ipc_async() {
  co_return co_await ipc::get_id_via_ipc_async();
}

std::string get_id_via_ipc() { return ipc::get_id_via_ipc(); }

void ServiceSetupHost::set_option_via_service(const std::string& key, const std::string& value) {
  ipc::set_option_via_server(key, value);
}

}  // namespace libquorvane::auth_2fa
