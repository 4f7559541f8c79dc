#pragma once

// The connections' blocking lanes on a pool of their own, for a test's connection.

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/server/connection/connection.h"

namespace libquorvane::server::connection::testing {

// Declare it after the runtime the connection runs on: its pool joins its jobs first, and their
// answers still find the runtime.
struct TestConnectionLanes {
  vqz_common::runtime::BlockingPool pool{ConnectionLanes::kThreads};
  ConnectionLanes lanes{pool};
};

}  // namespace libquorvane::server::connection::testing
