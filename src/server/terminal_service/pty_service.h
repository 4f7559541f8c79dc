#pragma once

// The peer's terminal actions: open (a new shell, or the running one again after a
// reconnect), input, resize and close.

#include <optional>
#include <string>

#include "libs/base/result.h"
#include "proto/message.pb.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::server::terminal_service {

struct TerminalServiceProxy {
  std::string service_id;
  bool is_persistent = false;
};

// Blocks while it opens a terminal or waits for room in the input channel: run it off the
// connection's event loop.
base::Result<std::optional<vqz::TerminalResponse>> pty_service_run(
    TerminalHost& host, const TerminalServiceProxy& proxy, const vqz::TerminalAction& action);

}  // namespace libquorvane::server::terminal_service
