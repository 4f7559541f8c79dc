#pragma once

// Switching the system service on and off: the program's systemd unit is enabled and started, or
// disabled and stopped, through the privileged command role. Before the switch the user's two main
// configuration files go to root's configuration folder, so that the service keeps this machine's
// ID and keys. The option "stop-service" records the wanted state ("Y": stopped).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace libquorvane::platform::linux {

// Runs whole shell command lines with root rights and waits for them (the privileged command
// role's runner; this layer cannot hold it, the program hands it in).
using PrivilegedRunner = std::function<base::Result<void>(const std::vector<std::string>&)>;

struct ServiceSwitchDeps {
  PrivilegedRunner run_privileged;
  // The program a relaunch starts; unset: the running executable.
  std::function<base::Result<std::filesystem::path>()> executable;
};

// True exactly while install_service runs in this process (the server start holds back its
// mediators meanwhile).
bool installing_service();

// Enables and starts the unit; a failure of the privileged command sets "stop-service" back to
// "Y". Does nothing where "which systemctl" fails.
void install_service(const ServiceSwitchDeps& deps);

// Disables and stops the unit. False where "which systemctl" fails; true when the removal
// failed ("stop-service" is then cleared). After a successful removal it does not return: the
// process ends with 0, after starting a new main window in 2 seconds when `show_new_window`.
bool uninstall_service(bool show_new_window, const ServiceSwitchDeps& deps);

// Records the wanted state in "stop-service" and answers the copy command of the user's
// configuration, or "" when there is no home (or it is /root) or no ID with a key pair.
std::string prepare_service_switch(bool stop);

// Starts the program (`executable`, unset: the running one) again after `seconds`, without
// waiting for it.
void relaunch_after_delay(
    int seconds, const std::function<base::Result<std::filesystem::path>()>& executable = {});

// The systemd unit of this build's root service.
inline constexpr std::string_view kServiceUnit = "pelvantor";

// The texts the switch runs, from the application name (which names the configuration files),
// the unit and the user's home.
// `path` between single quotes, each single quote in it written as '\''.
std::string quote_shell_path(std::string_view path);
// cp -f of the user's two main configuration files to root's configuration folder, each
// command ended by ";" (the two joined by one blank); "" when `home` is empty or "/root" or the
// configuration holds no ID with a key pair (`has_identity` false).
std::string config_copy_command(std::string_view app_name, std::string_view home,
                                bool has_identity);
// `copy` (possibly empty), then " systemctl enable <unit>; systemctl start <unit>;" or, when
// `stop`, " systemctl disable <unit>; systemctl stop <unit>;".
std::string service_switch_command(std::string_view copy, std::string_view unit, bool stop);
// The shell line of a relaunch: the executable is the shell's $0, never part of the text.
std::string relaunch_shell_text(int seconds);

}  // namespace libquorvane::platform::linux
