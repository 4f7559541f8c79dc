#pragma once

// The main window ("index.html", no role argument) and the installation window ("--install",
// the same handler on "install.html"): the engine loaded by its search, the process's window
// objects built here (the cached server view and its status loop, the session children and
// their reaper, the jobs, the peers), the audio endpoint "_pa" served once, and the window run
// until it closes.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "src/ui/engine/engine_api.h"

namespace libquorvane::internal_relay {
class InProcessProtocol;
}

namespace quorvane {

struct MainWindowProcess {
  // Every outgoing connect of the process (the ID change's).
  const vqz_common::transport::Connector* connector = nullptr;
  // What the process learned of its TLS peers (the page's HTTP requests).
  vqz_common::transport::TlsMemory* tls = nullptr;
  // The threads the page's tunnelled HTTP requests key their links on.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
  // Lets go of the keys the process's input code holds (the server beside the window).
  std::function<void()> release_pressed_keys;
  // Set to the window's engine while its main loop runs, for quit_window_main_loop.
  std::atomic<const qv_engine_api*>* window_engine = nullptr;
  // Whether a Close request over IPC ends the process (the IPC server this process runs); a
  // service operation clears it while it runs.
  std::atomic<bool>* exit_on_ipc_close = nullptr;
  // The protocol of the server this process hosts once it started (none: only asked over IPC).
  const libquorvane::internal_relay::InProcessProtocol* protocol = nullptr;
};

// Asks the main loop of the window `engine` runs to end, from any thread: the quit itself runs
// on the loop's thread. Nothing without an engine.
void quit_window_main_loop(const qv_engine_api* engine);

// Runs the window `args` ask for (the main or the installation window) until it closes. An
// engine that cannot be loaded or started is the error.
base::Result<void> open_main_window(const std::vector<std::string>& args,
                                    const MainWindowProcess& process);

}  // namespace quorvane
