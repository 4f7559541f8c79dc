// The desktop user's server as far as the main channel goes, for the end-to-end tests: the
// program's own IPC handler on its own server loop, logging into the HOME it is given like the
// program's server would. Started by a test inside the namespaces the program runs in.
#include <iostream>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/log_setup.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_sync.h"

int main() {
  vqz_common::config::set_app_name("QuorvaneInternal");
  vqz_common::config::init_log("server");
  vqz_common::runtime::BlockingPool pool(2);
  libquorvane::ipc::IpcHandler handler({}, pool.lane(1));
  libquorvane::ipc::SystemDesktopSessionSource desktop;
  base::Error error =
      libquorvane::ipc::start_ipc_server_blocking("", handler, pool.lane(1), desktop);
  std::cerr << "main channel server ended: " << error.message() << '\n';
  return 1;
}
