#pragma once

// Tests only: the one way to make the configuration store forget what this process holds. The
// store is a cache of the process's configuration files; a test redirects those to its own
// folder (ConfigFixture) and uses this to start as a fresh process, or as the same process
// started again, or to drop a single record. Also the one way to fix this process's ID server.

#include <string>
#include <utility>

#include "libs/vqz_common/config/store_records.h"

namespace vqz_common::config {

using store_records::StoreReset;

inline void reset_store_for_test(StoreReset what = StoreReset::kFreshProcess) {
  store_records::reset_store(what);
}

// Fixes the ID server of this process ("" for none), which outranks every option.
inline void set_fixed_rendezvous_server(std::string server) {
  store_records::set_fixed_rendezvous_server(std::move(server));
}

}  // namespace vqz_common::config
