#include "src/platform/linux/service_switch.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/process.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_util.h"
#include "libs/vqz_common/log/log.h"
#include "src/platform/linux/linux_platform.h"

namespace libquorvane::platform::linux {
namespace {

constexpr std::string_view kTarget = "libquorvane::platform::linux";

std::mutex installing_mutex;
bool installing_flag = false;

void set_installing(bool on) {
  std::lock_guard lock(installing_mutex);
  installing_flag = on;
}

// "which systemctl" with the standard streams inherited: systemd counts only when it ran and
// said yes.
bool systemd_available() {
  auto pid = base::spawn_process({"which", "systemctl"}, {}, true);
  if (!pid) return false;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string& shell_path() {
  static const std::string shell = vqz_common::config::find_command_path("sh");
  return shell;
}

// The failure's text is dropped: the option going back is all the caller learns.
bool run_privileged(const ServiceSwitchDeps& deps, const std::string& command) {
  return deps.run_privileged && deps.run_privileged({command}).has_value();
}

}  // namespace

bool installing_service() {
  std::lock_guard lock(installing_mutex);
  return installing_flag;
}

std::string quote_shell_path(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string config_copy_command(std::string_view app_name, std::string_view home,
                                bool has_identity) {
  if (home.empty() || home == "/root" || !has_identity) return "";
  const std::string folder = ".config/" + vqz_common::config::config_folder_name(app_name);
  const std::string user_dir = std::string(home) + "/" + folder + "/";
  const std::string root_dir = quote_shell_path("/root/" + folder + "/");
  // Before the service's first run root has no configuration folder, and cp into a missing
  // folder copies nothing: the service would start without the user's ID and key pair.
  std::string out = "mkdir -p -m 700 " + root_dir + ";";
  for (std::string_view suffix : {"", "2"}) {
    out += ' ';
    out += "cp -f " +
           quote_shell_path(user_dir + vqz_common::config::config_file_name(app_name, suffix)) +
           " " + root_dir + ";";
  }
  return out;
}

std::string service_switch_command(std::string_view copy, std::string_view unit_name, bool stop) {
  const std::string unit(unit_name);
  std::string out(copy);
  if (stop) {
    out += " systemctl disable " + unit + "; systemctl stop " + unit + ";";
  } else {
    out += " systemctl enable " + unit + "; systemctl start " + unit + ";";
  }
  return out;
}

std::string relaunch_shell_text(int seconds) {
  return "sleep " + std::to_string(seconds) + "; exec \"$0\"";
}

std::string prepare_service_switch(bool stop) {
  std::string home;
  if (auto dir = trusted_home_dir()) home = base::utf8_lossy(dir->native());
  vqz_common::config::set_option("stop-service", stop ? "Y" : "");
  // Root's copy is only worth making when it gives the service an identity.
  return config_copy_command(vqz_common::config::app_name(), home,
                             !vqz_common::config::get_config().is_empty());
}

void relaunch_after_delay(int seconds,
                          const std::function<base::Result<std::filesystem::path>()>& executable) {
  auto exe = executable ? executable() : base::platform::own_executable();
  if (!exe) {
    LOG_ERROR(kTarget, "Failed to get current exe: {}", exe.error().message());
    return;
  }
  // The path is the shell's $0: whatever it holds, the shell never reads it as code.
  (void)base::spawn_process(
      {shell_path(), "-c", relaunch_shell_text(seconds), base::utf8_lossy(exe->native())}, {},
      true);
}

void install_service(const ServiceSwitchDeps& deps) {
  set_installing(true);
  if (systemd_available()) {
    LOG_INFO(kTarget, "Installing service...");
    const std::string command =
        service_switch_command(prepare_service_switch(false), kServiceUnit, false);
    if (!run_privileged(deps, command)) vqz_common::config::set_option("stop-service", "Y");
  }
  set_installing(false);
}

bool uninstall_service(bool show_new_window, const ServiceSwitchDeps& deps) {
  if (!systemd_available()) return false;
  LOG_INFO(kTarget, "Uninstalling service...");
  const std::string command =
      service_switch_command(prepare_service_switch(true), kServiceUnit, true);
  if (!run_privileged(deps, command)) {
    vqz_common::config::set_option("stop-service", "");
    return true;
  }
  if (show_new_window) relaunch_after_delay(2, deps.executable);
  // The main window's and the tray's other threads still run (the server beside the window, the
  // status loop): nothing they use is destroyed under them.
  base::end_process_now(0);
}

}  // namespace libquorvane::platform::linux
