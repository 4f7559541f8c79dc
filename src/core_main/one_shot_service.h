#pragma once

#include <memory>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/transport/socket_connection.h"

namespace libquorvane::core_main {

// What the one-shot commands ask of the running service and server. Settings are changed there,
// never in the files by the command itself.
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  // This device's ID as the service reports it, else the local one.
  virtual std::string id_from_service() = 0;
  // The error text of the ID change, "" on success.
  virtual std::string change_id(const std::string& new_id, const std::string& current_id) = 0;
  virtual base::Result<void> set_permanent_password(const std::string& password) = 0;
  // The running server's options; the error of the request when there is none (or it sends
  // none), and then nothing of this process's own options is shown or stored instead.
  virtual base::Result<vqz_common::config::StringMap> server_options() = 0;
  // Sets (or, with an empty value, removes) one option of the running server; the error of the
  // request when there is none, and then nothing is stored here either.
  virtual base::Result<void> set_server_option(const std::string& key,
                                               const std::string& value) = 0;
  virtual base::Result<void> set_config_value(const std::string& key, const std::string& value) = 0;
  virtual base::Result<void> notify_deployed() = 0;
  // The main window's option setter, as far as a command without a window goes: the running
  // server's option, as set_server_option.
  virtual base::Result<void> set_ui_option(const std::string& key, const std::string& value) = 0;
};

// The link over the local IPC to the running server.
// `connector` (which outlives the link) reaches the rendezvous servers for the ID change.
std::unique_ptr<ServiceLink> make_service_link(const vqz_common::transport::Connector& connector);

}  // namespace libquorvane::core_main
