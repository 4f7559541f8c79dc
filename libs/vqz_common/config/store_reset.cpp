#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/store_records.h"

namespace vqz_common::config::store_records {

namespace {

void forget_records() {
  forget_trusted_devices();
  forget_config();
  forget_config2();
  forget_local_config();
  forget_status();
  forget_key_pair();
  forget_machine_id();
}

}  // namespace

void reset_store(StoreReset what) {
  switch (what) {
    case StoreReset::kFreshProcess:
      set_app_name("Quorvane");
      empty_settings_maps();
      forget_records();
      return;
    case StoreReset::kRestart:
      forget_records();
      return;
    case StoreReset::kConfig:
      forget_config();
      return;
    case StoreReset::kConfig2:
      forget_config2();
      return;
    case StoreReset::kLocalConfig:
      forget_local_config();
      return;
    case StoreReset::kKeyPair:
      forget_key_pair();
      return;
    case StoreReset::kMachineId:
      forget_machine_id();
      return;
    case StoreReset::kTrustedDevices:
      forget_trusted_devices();
      return;
    case StoreReset::kStatus:
      forget_status();
      return;
    case StoreReset::kUserDefaultStore:
      forget_user_default_store();
      return;
    case StoreReset::kSettingsMaps:
      empty_settings_maps();
      return;
  }
}

}  // namespace vqz_common::config::store_records
