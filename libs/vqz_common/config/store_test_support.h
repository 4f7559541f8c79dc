#pragma once

// Tests only: the one way to make the configuration store forget what this process holds. The
// store is a cache of the process's configuration files; a test redirects those to its own
// folder (ConfigFixture) and uses this to start as a fresh process, or as the same process
// started again, or to drop a single record.
namespace vqz_common::config {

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

void reset_store_for_test(StoreReset what = StoreReset::kFreshProcess);

}  // namespace vqz_common::config
