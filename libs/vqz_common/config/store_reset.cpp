#include "libs/vqz_common/config/store_reset.h"

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_sync.h"
#include "libs/vqz_common/config/machine_id.h"
#include "libs/vqz_common/config/trusted_devices.h"

namespace vqz_common::config {

void reload_store_for_test() {
  reset_trusted_devices_for_test();
  reset_config_for_test();
  reset_config2_for_test();
  reset_local_config_for_test();
  reset_status_for_test();
  reset_key_pair_for_test();
  reset_machine_id_for_test();
}

void reset_store_for_test() {
  set_app_name("Quorvane");
  reset_settings_maps_for_test();
  reload_store_for_test();
}

}  // namespace vqz_common::config
