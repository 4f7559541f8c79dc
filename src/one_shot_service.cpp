#include "src/one_shot_service.h"

#include "libs/vqz_common/device_id.h"
#include "libs/vqz_common/log.h"

namespace libquorvane::one_shot {
namespace {

constexpr const char* kTarget = "libquorvane::core_main";

class LocalServiceLink : public ServiceLink {
 public:
  std::string id_from_service() override { return vqz_common::config::get_id(); }
  std::string change_id(const std::string&, const std::string&) override { return kIpcNotBuilt; }
  base::Result<void> set_permanent_password(const std::string&) override {
    return base::make_error(kIpcNotBuilt);
  }
  base::Result<vqz_common::config::StringMap> server_options() override {
    return base::make_error(kIpcNotBuilt);
  }
  void set_server_option(const std::string& key, const std::string&) override {
    LOG_WARN(kTarget, "Option {} not set: {}", key, kIpcNotBuilt);
  }
  base::Result<void> set_config_value(const std::string&, const std::string&) override {
    return base::make_error(kIpcNotBuilt);
  }
  base::Result<void> notify_deployed() override { return base::make_error(kIpcNotBuilt); }
  void set_ui_option(const std::string& key, const std::string&) override {
    LOG_WARN(kTarget, "Option {} not set: {}", key, kIpcNotBuilt);
  }
};

}  // namespace

std::unique_ptr<ServiceLink> make_service_link() { return std::make_unique<LocalServiceLink>(); }

}  // namespace libquorvane::one_shot
