#pragma once

// The stream threads of the test rendezvous server's process and of the test peers a test
// process runs: alive until the process ends, as the links keyed on them may be.

#include "libs/vqz_common/transport/stream_threads.h"

namespace test_rendezvous {

inline vqz_common::transport::StreamThreads& tool_stream_threads() {
  static auto* threads = new vqz_common::transport::StreamThreads;
  return *threads;
}

}  // namespace test_rendezvous
