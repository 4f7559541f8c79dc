#include "src/auth_2fa/service_setup_host.h"

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "src/ipc/ipc_requests.h"

namespace libquorvane::auth_2fa {

namespace {
constexpr std::uint64_t kAskTimeoutMs = 1000;
}

boost::asio::awaitable<std::string> get_id_via_ipc_async() {
  namespace cfg = vqz_common::config;
  auto id = co_await ipc::get_config_async("id", kAskTimeoutMs);
  if (!id || !*id || (*id)->empty()) co_return cfg::get_id();
  auto salt = co_await ipc::get_config_async("salt", kAskTimeoutMs);
  if (salt && *salt && !(*salt)->empty()) cfg::set_salt(**salt);
  if (**id != cfg::get_id()) {
    cfg::set_key_confirmed(false);
    cfg::set_id(**id);
  }
  co_return **id;
}

std::string get_id_via_ipc() {
  auto id = vqz_common::runtime::block_on(get_id_via_ipc_async());
  return id ? *id : vqz_common::config::get_id();
}

void ServiceSetupHost::set_option_via_service(const std::string& key, const std::string& value) {
  ipc::set_option_via_server(key, value);
}

}  // namespace libquorvane::auth_2fa
