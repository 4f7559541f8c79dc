#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads.h"

namespace libquorvane::ipc {
class DesktopSessionSource;
}  // namespace libquorvane::ipc

// The bodies of the roles that belong to other parts of the program. The composition root
// (src/main) fills in a body when its part is built into the executable and hands them to the
// start-up; a role without one ends with an error that names what is missing.
namespace libquorvane::core_main {

struct RoleBodies {
  // The server start: `is_server` for the "--server" role (it does not return), false for the
  // in-process start beside a window.
  std::function<void(bool is_server, bool no_server)> server_start;
  std::function<void()> run_root_service;  // "--service"
  std::function<int()> start_tray;         // "--tray": runs the tray, answers the exit code
  std::function<void()> whiteboard_main;   // "--whiteboard"
  std::function<void(const std::vector<std::string>&)> gtk_sudo_main;  // "-gtk-sudo"
  std::function<void()> install_service;                               // "--install-service"
  std::function<void(bool)> uninstall_service;                         // "--uninstall-service"
  // "--internal-service-operation=" and "--internal-portal-setup=" with their parameter.
  std::function<base::Result<void>(std::string_view)> service_operation;
  std::function<base::Result<void>(std::string_view)> portal_setup;
  // Opens the window an argument list asks for; returns when the window closes.
  std::function<base::Result<void>(const std::vector<std::string>&)> open_window;
  // The input injection's emergency clean-up the crash handler runs before the process dies
  // (key codes given back, modifiers released); empty: nothing to clean up.
  std::function<void()> crash_cleanup;
  // A started tray joins the process's child list, which the server's reaper collects; empty:
  // the tray is left to itself.
  std::function<void(pid_t)> add_child_process;
  // Whether the server's capture passes its errors through the Wayland texts (the server role
  // says so in its log at start).
  bool wayland_capture_error_hook = false;
  // Who the active desktop user is: a root command of the installed program talks to that
  // user's server. None: such a command talks to root's own.
  ipc::DesktopSessionSource* desktop_session = nullptr;
  // The program's TLS memory, for the one-shot commands' API requests; null: each command keeps
  // its own.
  vqz_common::transport::TlsMemory* tls_memory = nullptr;
  // The process's connector (the composition root's), for the one-shot commands that connect.
  const vqz_common::transport::Connector* connector = nullptr;

  // The process's stream threads, for the one-shot commands' tunnelled API requests; null: a
  // request that must be tunnelled over a keyed link fails.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
};

// Everything the composition root wires for one process.
struct ProgramWiring {
  RoleBodies bodies;
  // The transports every outgoing connect of this process uses (the composition root's, which
  // outlives the wiring); role bodies hand it on.
  const vqz_common::transport::Connector* connector = nullptr;
};

// "<what> is not built in this program yet".
std::string not_built_text(std::string_view what);

}  // namespace libquorvane::core_main
