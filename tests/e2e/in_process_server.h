#pragma once

// The program's connection entry and input side for the tests and benchmarks that serve
// connections or capture in their own process: the entry over the program's neighbours, the
// input side and the clipboard, built as the composition root builds them.

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "src/clipboard/system_clipboard.h"
#include "src/main/server_connection_wiring.h"
#include "src/main/server_input_wiring.h"
#include "src/main/server_interfaces_wiring.h"
#include "src/server/capture_wiring.h"

namespace server_e2e {

// The clipboard and the input side, built once and never destroyed, as in the program: a
// connection's input thread is detached and may outlive the test that started it. The capture
// side takes the input side's answers when it is built.
inline libquorvane::clipboard::SystemClipboard& in_process_clipboard() {
  static auto* const clipboard = new libquorvane::clipboard::SystemClipboard;
  return *clipboard;
}
inline quorvane::ServerInput& in_process_input() {
  static auto* const input = [] {
    auto* pool = new vqz_common::runtime::BlockingPool(quorvane::ServerInput::kBlockingThreads);
    auto* built = new quorvane::ServerInput(
        in_process_clipboard().access(),
        &libquorvane::server::process_display_service().display_layout_remap(),
        pool->lane(quorvane::ServerInput::kBlockingThreads));
    libquorvane::server::install_capture_input(built->capture_input());
    return built;
  }();
  return *input;
}

// The connections' blocking work runs on `blocking`.
inline void install_in_process_connection_entry(vqz_common::runtime::BlockingPool& blocking) {
  quorvane::install_server_connection_entry(
      libquorvane::server::connection::ConnectionLanes(blocking),
      quorvane::wire_server_interfaces(in_process_clipboard().writer()),
      in_process_input().service());
}

}  // namespace server_e2e
