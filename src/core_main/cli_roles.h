#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

// The bodies of the roles that belong to other parts of the program. Each part connects its
// body here when it is built into the executable; until then the role ends with an error that
// names what is missing.
namespace libquorvane::core_main {

struct RoleBodies {
  // The server start: `is_server` for the "--server" role (it does not return), false for the
  // in-process start beside a window.
  std::function<void(bool is_server, bool no_server)> server_start;
  std::function<void()> run_root_service;                              // "--service"
  std::function<void()> start_tray;                                    // "--tray"
  std::function<void()> whiteboard_main;                               // "--whiteboard"
  std::function<void(const std::vector<std::string>&)> gtk_sudo_main;  // "-gtk-sudo"
  std::function<void()> install_service;                               // "--install-service"
  std::function<void(bool)> uninstall_service;                         // "--uninstall-service"
  // "--internal-service-operation=" and "--internal-portal-setup=" with their parameter.
  std::function<base::Result<void>(std::string_view)> service_operation;
  std::function<base::Result<void>(std::string_view)> portal_setup;
  // Opens the window an argument list asks for; returns when the window closes.
  std::function<base::Result<void>(const std::vector<std::string>&)> open_window;
};

RoleBodies& role_bodies();

// "<what> is not built in this program yet".
std::string not_built_text(std::string_view what);

}  // namespace libquorvane::core_main
