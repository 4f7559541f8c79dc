#pragma once

// The stream threads of a test process: the keyed streams of fixtures and tests that do not
// look at the threads themselves share one set, alive until the process ends (a test's runtime
// may still hold a stream's state when its fixture goes).

#include "libs/vqz_common/transport/stream_threads.h"

namespace vqz_common::transport {

inline StreamThreads& test_stream_threads() {
  static auto* threads = new StreamThreads;
  return *threads;
}

}  // namespace vqz_common::transport
