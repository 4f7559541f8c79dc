#pragma once

// The server start as the program runs it: its answers built once, for every start of the
// server branch or of the sync with a running server in this process.

#include <memory>

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/server/start/server_start.h"
#include "src/vqzs_http/heartbeat.h"

namespace quorvane {

class ServerStartWiring {
 public:
  // Takes its lanes from `blocking` (kServerBlockingThreads); `blocking` and `api_sync` outlive
  // the process's threads.
  ServerStartWiring(vqz_common::runtime::BlockingPool& blocking,
                    libquorvane::vqzs_http::ApiSync& api_sync);
  ServerStartWiring(const ServerStartWiring&) = delete;
  ServerStartWiring& operator=(const ServerStartWiring&) = delete;

  // libquorvane::server::server_start over the program's answers.
  void start(bool is_server, bool no_server) const;

 private:
  libquorvane::server::ServerStartDeps deps_;
};

}  // namespace quorvane
