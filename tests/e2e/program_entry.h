#pragma once

// The program's connection entry for the tests that serve connections in their own process: the
// entry over the program's neighbours, the input side and the clipboard, built as the
// composition root builds them.

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/clipboard/system_clipboard.h"
#include "src/main/server_connection_wiring.h"
#include "src/main/server_input_wiring.h"
#include "src/main/server_interfaces_wiring.h"
#include "src/server/capture_wiring.h"

namespace server_e2e {

// The connections' blocking work runs on `blocking`. The input side and the clipboard are built
// once and never destroyed, as in the program: a connection's input thread is detached and may
// outlive the test that started it.
inline void install_program_connection_entry(vqz_common::runtime::BlockingPool& blocking) {
  static auto* const clipboard = new libquorvane::clipboard::SystemClipboard;
  static auto* const input_pool =
      new vqz_common::runtime::BlockingPool(quorvane::ServerInput::kBlockingThreads);
  static auto* const input = new quorvane::ServerInput(
      clipboard->access(), &libquorvane::server::process_display_service().display_layout_remap(),
      input_pool->lane(quorvane::ServerInput::kBlockingThreads));
  quorvane::install_server_connection_entry(
      libquorvane::server::connection::ConnectionLanes(blocking),
      quorvane::wire_server_interfaces(clipboard->writer()), input->service());
}

}  // namespace server_e2e
