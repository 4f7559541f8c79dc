#pragma once

// The program's connection entry and input side for the tests and benchmarks that serve
// connections or capture in their own process: the entry over the program's neighbours, the
// input side and the clipboard, built as the composition root builds them.

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/clipboard/system_clipboard.h"
#include "src/ipc/ipc_auth.h"
#include "src/main/server_capture_wiring.h"
#include "src/main/server_connection_wiring.h"
#include "src/main/server_input_wiring.h"
#include "src/main/server_interfaces_wiring.h"
#include "src/main/server_registries_wiring.h"
#include "src/server/start/server_start.h"

namespace server_e2e {

// The clipboard, the input side and the capture side, built once and never destroyed, as in the
// program: a connection's input thread is detached and may outlive the test that started it.
// The capture side takes the input side's answers and the session's capture error hook.
inline libquorvane::clipboard::SystemClipboard& in_process_clipboard() {
  static auto* const clipboard = new libquorvane::clipboard::SystemClipboard;
  return *clipboard;
}
inline quorvane::ServerInput& in_process_input() {
  static auto* const input = [] {
    auto* pool = new vqz_common::runtime::BlockingPool(quorvane::ServerInput::kBlockingThreads);
    return new quorvane::ServerInput(in_process_clipboard().access(), *pool);
  }();
  return *input;
}
inline quorvane::ServerCapture& in_process_capture() {
  static auto* const capture = [] {
    auto* pool =
        new vqz_common::runtime::BlockingPool(libquorvane::server::kCaptureBlockingThreads);
    return new quorvane::ServerCapture(pool->lane(libquorvane::server::kCaptureBlockingThreads),
                                       in_process_input().capture_input(),
                                       libquorvane::server::wayland::session_capture_error_hook());
  }();
  return *capture;
}

// This machine's desktop session source, as the program builds it; never destroyed, for the same
// reason.
inline libquorvane::ipc::DesktopSessionSource& in_process_desktop() {
  static auto* const desktop = new libquorvane::ipc::SystemDesktopSessionSource;
  return *desktop;
}

// The program's connection entry over `registries`; the connections' blocking work runs on
// `blocking`, their keyed streams on the test process's stream threads.
inline libquorvane::server::ConnectionEntry in_process_connection_entry(
    vqz_common::runtime::BlockingPool& blocking, quorvane::ServerRegistries& registries) {
  return quorvane::server_connection_entry(
      libquorvane::server::connection::ConnectionLanes(blocking),
      quorvane::wire_server_interfaces(in_process_clipboard().writer(), registries.api_sync,
                                       registries.audio_input, registries.terminals,
                                       in_process_desktop()),
      registries, in_process_capture(), in_process_input().service(), in_process_desktop(),
      vqz_common::transport::test_stream_threads(),
      quorvane::ConnectionRelayPorts{.sessions = registries.sessions});
}

}  // namespace server_e2e
