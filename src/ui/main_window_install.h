#pragma once

// What the installer page and the main window's installation, update and service controls ask:
// the installation answers of this platform (mostly fixed), the restart of the program in the
// installer or no-install role, the software-update link, and the entries into the managed
// service, its self-update, the portal consent and the host views, which sit behind ports.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/ui/main_window_options.h"
#include "src/ui_interface/session_children.h"
#include "src/ui_interface/status_loop.h"

namespace libquorvane::ui {

// The managed service and its self-update: each start returns at once and the page polls the
// matching result or status text.
class ManagedService {
 public:
  virtual ~ManagedService() = default;
  virtual void check_update() = 0;
  virtual void start_update() = 0;
  virtual std::string update_status() = 0;
  virtual std::string update_version() = 0;
  // The last update error; reading clears it.
  virtual std::string take_update_error() = 0;
  // 0 install, 1 install (the flag set), 2 upgrade, 3 uninstall.
  virtual void run_service_operation(int operation) = 0;
  // "pending" while an operation runs.
  virtual std::string service_result() = 0;
  // "classic", "none" or "installed".
  virtual std::string service_state() = 0;
  virtual bool needs_service_upgrade() = 0;
  virtual bool service_installed() = 0;
  // "" or why the main window could not be restarted.
  virtual std::string restart_ui() = 0;
  virtual std::string host_status() = 0;
  virtual void end_sessions() = 0;
};

// The Wayland portal's consent and the packages it needs.
class PortalSetup {
 public:
  virtual ~PortalSetup() = default;
  virtual void start_consent() = 0;
  virtual std::string consent() = 0;
  virtual std::string consent_result() = 0;
  virtual void revoke_consent() = 0;
  virtual void start_setup() = 0;
  virtual std::string setup() = 0;
  virtual std::string setup_result() = 0;
};

// The host views: the user, the cursor highlight and the protocol window.
class HostViews {
 public:
  virtual ~HostViews() = default;
  virtual bool is_root() = 0;
  virtual bool cursor_highlight() = 0;
  virtual void set_cursor_highlight(bool on) = 0;
  virtual void show_terminal() = 0;
};

// What a build without these parts answers: "not built" for every text, no for every question,
// and nothing is started.
ManagedService& not_built_managed_service();
PortalSetup& not_built_portal_setup();
HostViews& not_built_host_views();

// The text every managed-service answer of a build without it gives.
inline constexpr const char* kNotBuilt = "not built";

// Ends the window process (the composition root's main loop and exit).
class ProcessEnd {
 public:
  virtual ~ProcessEnd() = default;
  virtual void end_process(int status) = 0;
};

using InternalSessionCount = ui_interface::InternalSessionCount;

struct MainWindowInstallDeps {
  // Starts a process of the program with the arguments (spawn_self_process).
  ui_interface::SessionChildren::Spawn spawn;
  ProcessEnd* end = nullptr;
  // The process's command line, the program path first.
  std::vector<std::string> argv;
  HostFacts* host = &not_built_host_facts();
  const InternalSessionCount* session_count = nullptr;
  ManagedService* service = &not_built_managed_service();
  PortalSetup* portal = &not_built_portal_setup();
  HostViews* views = &not_built_host_views();
};

class MainWindowInstall {
 public:
  explicit MainWindowInstall(MainWindowInstallDeps deps) : deps_(std::move(deps)) {}

  void install_me(const std::string& options, const std::string& path) const;
  std::string install_path() const;
  std::string install_options() const;
  // These three end the process once the new one runs; when it cannot be started the error is
  // logged and the window stays.
  void goto_install() const;
  void update_me(const std::string& path) const;
  void run_without_install() const;
  bool show_run_without_install() const;
  bool is_installed() const;
  void create_shortcut(const std::string& id) const;
  std::string get_software_update_url() const;
  // The last path segment of the update address, trailing "/" ignored.
  std::string get_new_version() const;
  std::string get_software_store_path() const;

  std::string get_internal_version() const;
  void check_internal_update() const;
  void start_internal_update() const;
  std::string get_internal_update_status() const;
  std::string get_internal_update_version() const;
  std::string take_internal_update_error() const;
  void install_internal_service(bool flag) const;
  void upgrade_internal_service() const;
  void uninstall_internal_service() const;
  std::string get_internal_service_result() const;
  std::string get_internal_service_state() const;
  bool needs_internal_service_upgrade() const;
  bool is_internal_service_installed() const;
  std::string restart_internal_service_ui() const;
  std::string get_internal_host_status() const;
  std::int64_t get_internal_session_count() const;
  void end_internal_sessions() const;
  void start_internal_portal_consent() const;
  std::string get_internal_portal_consent() const;
  std::string get_internal_portal_consent_result() const;
  void revoke_internal_portal_consent() const;
  void start_internal_portal_setup() const;
  std::string get_internal_portal_setup() const;
  std::string get_internal_portal_setup_result() const;
  bool is_internal_elevated() const;
  bool is_internal_cursor_highlight() const;
  void set_internal_cursor_highlight(bool on) const;
  void show_internal_terminal() const;
  std::string copy_internal_to_desktop() const;

  // The address's last path segment, trailing "/" ignored (the whole text without a "/").
  static std::string version_of_update_url(std::string url);
  // `temp_dir`/<the address's last part, or `app_name`>.deb
  static std::string store_path_of_update_url(const std::string& url, const std::string& temp_dir,
                                              const std::string& app_name);

 private:
  // Starts the program with `role` and ends this process; false (logged) when it did not start.
  bool restart_as(const std::string& role) const;

  MainWindowInstallDeps deps_;
};

}  // namespace libquorvane::ui
