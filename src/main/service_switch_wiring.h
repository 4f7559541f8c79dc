#pragma once

// The system service's switch as the program runs it: the privileged commands go through the
// "-gtk-sudo" role (its password dialog or terminal prompt).

#include "src/platform/gtk_sudo/gtk_sudo.h"
#include "src/platform/linux/service_switch.h"

namespace quorvane {

inline libquorvane::platform::linux::ServiceSwitchDeps program_service_switch() {
  libquorvane::platform::linux::ServiceSwitchDeps deps;
  deps.run_privileged = &libquorvane::platform::gtk_sudo::gtk_sudo_run;
  return deps;
}

}  // namespace quorvane
