#include "src/core_main/one_shot_service.h"

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/log/log.h"
#include "src/ipc/ipc_requests.h"
#include "src/ui_interface/id_change.h"

namespace libquorvane::core_main {
namespace {

namespace cfg = vqz_common::config;

// Requests on the main channel of the running server (rerouted to the desktop user's server
// when a root command from the installed program asks for it).
class IpcServiceLink : public ServiceLink {
 public:
  explicit IpcServiceLink(const vqz_common::transport::Connector& connector)
      : connector_(connector) {}
  std::string id_from_service() override {
    auto id = ipc::get_config_blocking("id");
    if (!id || !*id || (*id)->empty()) return cfg::get_id();
    const std::string& service_id = **id;
    auto salt = ipc::get_config_blocking("salt");
    if (service_id != cfg::get_id()) cfg::set_id(service_id);
    // Through the salt's own setter, which keeps the salt a stored password hash was made with.
    if (salt && *salt && !(*salt)->empty()) cfg::set_salt(**salt);
    return service_id;
  }
  std::string change_id(const std::string& new_id, const std::string& current_id) override {
    ui_interface::IpcIdChangeEnvironment environment;
    // A command has no window that would poll the status.
    ui_interface::AsyncJobStatus status;
    return ui_interface::change_id_blocking(new_id, current_id, environment, connector_, status);
  }
  base::Result<void> set_permanent_password(const std::string& password) override {
    return ipc::set_permanent_password_cli(password);
  }
  base::Result<cfg::StringMap> server_options() override {
    return ipc::get_server_options_blocking();
  }
  base::Result<void> set_server_option(const std::string& key, const std::string& value) override {
    return ipc::set_server_option_blocking(key, value);
  }
  base::Result<void> set_config_value(const std::string& key, const std::string& value) override {
    return ipc::set_config_blocking(key, value);
  }
  base::Result<void> notify_deployed() override { return ipc::notify_deployed_blocking(); }
  // The main window's option setter ends in the same request to the server; a command has no
  // window whose options it would keep.
  base::Result<void> set_ui_option(const std::string& key, const std::string& value) override {
    return ipc::set_server_option_blocking(key, value);
  }

 private:
  const vqz_common::transport::Connector& connector_;
};

}  // namespace

std::unique_ptr<ServiceLink> make_service_link(const vqz_common::transport::Connector& connector) {
  return std::make_unique<IpcServiceLink>(connector);
}

}  // namespace libquorvane::core_main
