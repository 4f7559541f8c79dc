// The store's test-support reset (declared in store_test_support.h only).
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/store_records.h"
#include "libs/vqz_common/config/store_test_support.h"

namespace vqz_common::config {

namespace {

void forget_records() {
  store_records::forget_trusted_devices();
  store_records::forget_config();
  store_records::forget_config2();
  store_records::forget_local_config();
  store_records::forget_status();
  store_records::forget_key_pair();
  store_records::forget_machine_id();
}

}  // namespace

void reset_store_for_test(StoreReset what) {
  switch (what) {
    case StoreReset::kFreshProcess:
      set_app_name("Quorvane");
      store_records::empty_settings_maps();
      forget_records();
      return;
    case StoreReset::kRestart:
      forget_records();
      return;
    case StoreReset::kConfig:
      store_records::forget_config();
      return;
    case StoreReset::kConfig2:
      store_records::forget_config2();
      return;
    case StoreReset::kLocalConfig:
      store_records::forget_local_config();
      return;
    case StoreReset::kKeyPair:
      store_records::forget_key_pair();
      return;
    case StoreReset::kMachineId:
      store_records::forget_machine_id();
      return;
    case StoreReset::kTrustedDevices:
      store_records::forget_trusted_devices();
      return;
    case StoreReset::kStatus:
      store_records::forget_status();
      return;
    case StoreReset::kUserDefaultStore:
      store_records::forget_user_default_store();
      return;
    case StoreReset::kSettingsMaps:
      store_records::empty_settings_maps();
      return;
  }
}

}  // namespace vqz_common::config
