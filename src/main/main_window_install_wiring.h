#pragma once

// The main window's installation handlers as this program answers them: the managed service's
// operations through the privileged helper and its checks, the restart from the installed
// program folder, the host status and session count the server reports, the end of every
// session, the Wayland portal's consent and set-up, and the self-update's check and
// installation; the cursor highlight in this process or, while the system service runs, in its
// server process; the terminal view is the protocol window.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "libs/pixora/src/wayland/portal.h"
#include "src/internal_relay/host_status.h"
#include "src/internal_relay/portal_consent.h"
#include "src/internal_relay/portal_setup.h"
#include "src/internal_relay/service_operations.h"
#include "src/internal_relay/update_install.h"
#include "src/ui/main_window_handler.h"
#include "src/ui/main_window_install.h"
#include "src/ui_interface/status_loop.h"

namespace quorvane {

// What the server reports to the main window unasked, kept for the page: the host status and
// the session count.
class MainWindowServerNotices final : public libquorvane::ui_interface::ServerNotices {
 public:
  void host_status(const std::string& json) override { host_status_.parse_host_status(json); }
  // A signed 32-bit decimal ("+" or "-" allowed); 0 when the text is no such number.
  void session_count(const std::string& count) override { session_count_.store(count); }
  // Every answer replaces the window's error, so an empty one clears it.
  void connection_error(const std::string& text) override;
  // The last good host status stays shown until the next one arrives.
  void connection_lost() override {}

  std::string internal_host_status() const { return host_status_.get_internal_host_status(); }
  std::int32_t internal_session_count() const { return session_count_.load(); }

 private:
  libquorvane::internal_relay::HostStatusCache host_status_;
  libquorvane::ui_interface::InternalSessionCount session_count_;
};

struct MainWindowInstallDeps {
  const MainWindowServerNotices* notices = nullptr;
  libquorvane::internal_relay::ServiceOperationDeps service;
  libquorvane::internal_relay::PortalConsentDeps consent;
  libquorvane::internal_relay::PortalSetupDeps setup;
  // The update server and the kind of installation; the installation runs its helper, the
  // package manager and the restart as the service operations do.
  libquorvane::internal_relay::UpdateDeps update;
  // Opens or raises the protocol window (none: nothing opens).
  std::function<void()> show_protocol_window;
  // The cursor highlight of this process, and the local options its switch is kept in.
  std::function<void(bool on)> start_highlight;
  pixora::wayland::LocalOptions* highlight_options = nullptr;
  // The restarts into the installer or without installation, and the software-update link.
  libquorvane::ui::PlatformInstallationDeps platform;
};

// The program's deps: the system's paths and programs, the server option sent over the main
// IPC channel, `exit_on_ipc_close` the flag of the IPC server this process runs (none: there
// is none), `tls` what the process learned of its TLS peers (the update check uses its choice
// per host).
MainWindowInstallDeps program_main_window_install_deps(
    const MainWindowServerNotices& notices, std::atomic<bool>* exit_on_ipc_close,
    vqz_common::transport::TlsMemory* tls = nullptr);

// The portal set-up's helper program, chosen as the service operations choose theirs (the
// installer keeps the portal's own choice only when it is given one).
decltype(libquorvane::internal_relay::PortalSetupDeps::helper_program) portal_helper_program(
    const libquorvane::internal_relay::ServiceOperationDeps& service);

class ProgramMainWindowInstall final : public libquorvane::ui::MainWindowInstall {
 public:
  explicit ProgramMainWindowInstall(MainWindowInstallDeps deps);

  void goto_install() override { platform_.goto_install(); }
  void update_me(const std::string& path) override { platform_.update_me(path); }
  void run_without_install() override { platform_.run_without_install(); }
  bool show_run_without_install() override { return platform_.show_run_without_install(); }
  bool is_installed() override { return platform_.is_installed(); }
  std::string get_software_store_path() override { return platform_.get_software_store_path(); }
  std::string get_software_update_url() override { return platform_.get_software_update_url(); }
  std::string get_new_version() override { return platform_.get_new_version(); }
  std::string get_internal_version() override;
  void check_internal_update() override;
  void start_internal_update() override;
  std::string get_internal_update_status() override;
  std::string get_internal_update_version() override;
  std::string take_internal_update_error() override;

  void run_internal_service_operation(int operation) override;
  std::string get_internal_service_result() override;
  std::string get_internal_service_state() override;
  bool needs_internal_service_upgrade() override;
  bool is_internal_service_installed() override;
  std::string restart_internal_service_ui() override;
  std::string get_internal_host_status() override;
  std::int32_t get_internal_session_count() override;
  void end_internal_sessions() override;

  void start_internal_portal_consent() override { consent_.start_internal_portal_consent(); }
  std::string get_internal_portal_consent() override {
    return consent_.get_internal_portal_consent();
  }
  std::string get_internal_portal_consent_result() override {
    return consent_.get_internal_portal_consent_result();
  }
  void revoke_internal_portal_consent() override { consent_.revoke_internal_portal_consent(); }
  void start_internal_portal_setup() override { setup_.start_internal_portal_setup(); }
  std::string get_internal_portal_setup() override { return setup_.get_internal_portal_setup(); }
  std::string get_internal_portal_setup_result() override {
    return setup_.get_internal_portal_setup_result();
  }

  bool is_internal_cursor_highlight() override;
  void set_internal_cursor_highlight(bool on) override;
  void show_internal_terminal() override {
    if (show_protocol_window_) show_protocol_window_();
  }

 private:
  libquorvane::ui::PlatformInstallation platform_;
  std::function<void()> show_protocol_window_;
  const MainWindowServerNotices* notices_;
  libquorvane::internal_relay::ServiceOperations service_;
  libquorvane::internal_relay::PortalConsent consent_;
  libquorvane::internal_relay::PortalSetup setup_;
  libquorvane::internal_relay::UpdateInstallDeps update_;
  std::function<void(bool on)> start_highlight_;
  pixora::wayland::LocalOptions* highlight_options_;
};

}  // namespace quorvane
