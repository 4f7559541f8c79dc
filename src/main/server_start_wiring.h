#pragma once

// The server start as the program runs it: its answers built once, for every start of the
// server branch or of the sync with a running server in this process.

#include <memory>

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/server/start/program_server_start.h"
#include "src/server/start/server_capture.h"
#include "src/server/start/server_start.h"
#include "src/vqzs_http/heartbeat.h"

namespace quorvane {

class ServerStartWiring {
 public:
  // Takes its lanes from `blocking` (kServerBlockingThreads less the capture's); `capture`, the
  // process's `input` (the input service and the clipboard) and `records` are the process's.
  // All outlive the process's threads.
  ServerStartWiring(vqz_common::runtime::BlockingPool& blocking,
                    libquorvane::server::ServerCaptureParts& capture,
                    libquorvane::server::ServerStartInput input,
                    libquorvane::server::ServerStartRecords records);
  ServerStartWiring(const ServerStartWiring&) = delete;
  ServerStartWiring& operator=(const ServerStartWiring&) = delete;

  // libquorvane::server::server_start over the program's answers.
  void start(bool is_server, bool no_server) const;

 private:
  libquorvane::server::ServerStartDeps deps_;
};

}  // namespace quorvane
