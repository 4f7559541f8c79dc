#pragma once

// Tests only: the one way to make the configuration store forget what this process holds. The
// store is a cache of the process's configuration files; a test redirects those to its own
// folder (ConfigFixture) and uses this to start as a fresh process, or as the same process
// started again, or to drop a single record.

#include "libs/vqz_common/config/store_records.h"

namespace vqz_common::config {

using store_records::StoreReset;

inline void reset_store_for_test(StoreReset what = StoreReset::kFreshProcess) {
  store_records::reset_store(what);
}

}  // namespace vqz_common::config
