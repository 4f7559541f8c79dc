#pragma once

// The store's records and caches, each forgetting what this process holds of its file (the
// next access reads it again). Private to the store: only its test support
// (store_test_support.h) reaches them, through reset_store and the fixed ID server's setter.

#include <string>

namespace vqz_common::config::store_records {

enum class StoreReset {
  // Every record and cache forgotten (the files are read again on the next access), every
  // settings map empty, the application name back to its default.
  kFreshProcess,
  // Records and caches forgotten, the settings maps and the application name kept.
  kRestart,
  // One record or cache only.
  kConfig,
  kConfig2,
  kLocalConfig,
  kKeyPair,
  kMachineId,
  kTrustedDevices,
  kStatus,
  kUserDefaultStore,
  kSettingsMaps,
};

void reset_store(StoreReset what);

void forget_config();
// Also the server latencies kept beside it.
void forget_config2();
void forget_local_config();
void forget_key_pair();
void forget_machine_id();
// The next read goes to Config2 again.
void forget_trusted_devices();
void forget_status();
void forget_user_default_store();
// Every settings map empty.
void empty_settings_maps();
// The ID server fixed for this process; "" for none.
void set_fixed_rendezvous_server(std::string server);

}  // namespace vqz_common::config::store_records
