/*
 * Each role is worked out on the first call and kept in a function-local static, whose
 * initialization runs once even when threads race for it.
 */
#include "libs/base/platform/process_role.h"

#include "libs/base/platform/proc_snapshot.h"

namespace base::platform {

bool is_server_role() {
  static const bool value = [] {
    const auto args = own_command_line();
    return args.size() >= 2 && args[1] == "--server";
  }();
  return value;
}

bool is_main_window_role() {
  static const bool value = [] {
    const auto args = own_command_line();
    return args.size() < 2 || !args[1].starts_with("--");
  }();
  return value;
}

}  // namespace base::platform
