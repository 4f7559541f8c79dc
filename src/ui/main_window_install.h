#pragma once

// The installation answers of this platform that are not fixed: the restart of the program in
// the installer or without installation, whether it runs installed, and the software-update
// link the page offers. The managed service, its self-update and the portal sit behind the
// handler's installation part, which the composition root makes.

#include <string>
#include <vector>

#include "src/ui/main_window_options.h"
#include "src/ui_interface/session_children.h"

namespace libquorvane::ui {

// Ends the window process (the composition root's main loop and exit).
class ProcessEnd {
 public:
  virtual ~ProcessEnd() = default;
  virtual void end_process(int status) = 0;
};

struct PlatformInstallationDeps {
  // Starts a process of the program with the arguments (spawn_self_process).
  ui_interface::SessionChildren::Spawn spawn;
  ProcessEnd* end = nullptr;
  // The process's command line, the program path first.
  std::vector<std::string> argv;
  HostFacts* host = &not_built_host_facts();
};

class PlatformInstallation {
 public:
  explicit PlatformInstallation(PlatformInstallationDeps deps) : deps_(std::move(deps)) {}

  // These three end the process once the new one runs; when it cannot be started the error is
  // logged and the window stays.
  void goto_install() const;
  void update_me(const std::string& path) const;
  void run_without_install() const;
  bool show_run_without_install() const;
  bool is_installed() const;
  std::string get_software_update_url() const;
  // The last path segment of the update address, trailing "/" ignored.
  std::string get_new_version() const;
  std::string get_software_store_path() const;

  // The address's last path segment, trailing "/" ignored (the whole text without a "/").
  static std::string version_of_update_url(std::string url);
  // `temp_dir`/<the address's last part, or `app_name`>.deb
  static std::string store_path_of_update_url(const std::string& url, const std::string& temp_dir,
                                              const std::string& app_name);

 private:
  // Starts the program with `role` and ends this process; false (logged) when it did not start.
  bool restart_as(const std::string& role) const;

  PlatformInstallationDeps deps_;
};

}  // namespace libquorvane::ui
