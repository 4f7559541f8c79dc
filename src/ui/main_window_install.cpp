#include "src/ui/main_window_install.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/startup_helpers.h"
#include "src/common/update_check.h"

namespace libquorvane::ui {

namespace {

class NotBuiltManagedService final : public ManagedService {
 public:
  void check_update() override {}
  void start_update() override {}
  std::string update_status() override { return kNotBuilt; }
  std::string update_version() override { return ""; }
  std::string take_update_error() override { return kNotBuilt; }
  void run_service_operation(int) override {}
  std::string service_result() override { return kNotBuilt; }
  std::string service_state() override { return "none"; }
  bool needs_service_upgrade() override { return false; }
  bool service_installed() override { return false; }
  std::string restart_ui() override { return kNotBuilt; }
  std::string host_status() override { return "{}"; }
  void end_sessions() override {}
};

class NotBuiltPortalSetup final : public PortalSetup {
 public:
  void start_consent() override {}
  std::string consent() override { return kNotBuilt; }
  std::string consent_result() override { return kNotBuilt; }
  void revoke_consent() override {}
  void start_setup() override {}
  std::string setup() override { return kNotBuilt; }
  std::string setup_result() override { return kNotBuilt; }
};

class NotBuiltHostViews final : public HostViews {
 public:
  bool is_root() override { return false; }
  bool cursor_highlight() override { return false; }
  void set_cursor_highlight(bool) override {}
  void show_terminal() override {}
};

std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ManagedService& not_built_managed_service() {
  static NotBuiltManagedService service;  // stateless
  return service;
}
PortalSetup& not_built_portal_setup() {
  static NotBuiltPortalSetup portal;  // stateless
  return portal;
}
HostViews& not_built_host_views() {
  static NotBuiltHostViews views;  // stateless
  return views;
}

void MainWindowInstall::install_me(const std::string&, const std::string&) const {}
std::string MainWindowInstall::install_path() const { return ""; }
std::string MainWindowInstall::install_options() const { return "{}"; }

bool MainWindowInstall::restart_as(const std::string& role) const {
  auto started = deps_.spawn ? deps_.spawn({role})
                             : base::Result<pid_t>(base::make_error("no way to start the program",
                                                                    base::ErrorKind::kInvalidData));
  if (!started) {
    // The window stays: ending it would leave the user with no program at all.
    LOG_ERROR("libquorvane::ui", "Failed to start the program with {}: {}", role,
              started.error().message());
    return false;
  }
  // The child is not waited for: it outlives this process.
  if (deps_.end) deps_.end->end_process(0);
  return true;
}

void MainWindowInstall::goto_install() const { (void)restart_as("--install"); }
void MainWindowInstall::update_me(const std::string&) const { (void)restart_as("--install"); }
void MainWindowInstall::run_without_install() const { (void)restart_as("--noinstall"); }

bool MainWindowInstall::show_run_without_install() const {
  if (common::custom_client_setting_is_yes("disable-installation")) return false;
  if (deps_.argv.empty()) return false;
  return lower_ascii(deps_.argv[0]).ends_with("install.exe") && deps_.argv.size() < 2;
}

bool MainWindowInstall::is_installed() const { return deps_.host->installed_location(); }
void MainWindowInstall::create_shortcut(const std::string&) const {}
std::string MainWindowInstall::get_software_update_url() const {
  return common::software_update_url();
}

std::string MainWindowInstall::version_of_update_url(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string MainWindowInstall::store_path_of_update_url(const std::string& url,
                                                        const std::string& temp_dir,
                                                        const std::string& app_name) {
  const auto slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  // An address ending in "/" or none at all names no file.
  if (name.empty()) name = app_name;
  return (std::filesystem::path(temp_dir) / name).string() + ".deb";
}

std::string MainWindowInstall::get_new_version() const {
  return version_of_update_url(common::software_update_url());
}

std::string MainWindowInstall::get_software_store_path() const {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return store_path_of_update_url(common::software_update_url(), temp.string(),
                                  vqz_common::config::app_name());
}

std::string MainWindowInstall::get_internal_version() const { return "1.12.2"; }
void MainWindowInstall::check_internal_update() const { deps_.service->check_update(); }
void MainWindowInstall::start_internal_update() const { deps_.service->start_update(); }
std::string MainWindowInstall::get_internal_update_status() const {
  return deps_.service->update_status();
}
std::string MainWindowInstall::get_internal_update_version() const {
  return deps_.service->update_version();
}
std::string MainWindowInstall::take_internal_update_error() const {
  return deps_.service->take_update_error();
}
void MainWindowInstall::install_internal_service(bool flag) const {
  deps_.service->run_service_operation(flag ? 1 : 0);
}
void MainWindowInstall::upgrade_internal_service() const {
  deps_.service->run_service_operation(2);
}
void MainWindowInstall::uninstall_internal_service() const {
  deps_.service->run_service_operation(3);
}
std::string MainWindowInstall::get_internal_service_result() const {
  return deps_.service->service_result();
}
std::string MainWindowInstall::get_internal_service_state() const {
  return deps_.service->service_state();
}
bool MainWindowInstall::needs_internal_service_upgrade() const {
  return deps_.service->needs_service_upgrade();
}
bool MainWindowInstall::is_internal_service_installed() const {
  return deps_.service->service_installed();
}
std::string MainWindowInstall::restart_internal_service_ui() const {
  return deps_.service->restart_ui();
}
std::string MainWindowInstall::get_internal_host_status() const {
  return deps_.service->host_status();
}
std::int64_t MainWindowInstall::get_internal_session_count() const {
  return deps_.session_count ? deps_.session_count->load() : 0;
}
void MainWindowInstall::end_internal_sessions() const { deps_.service->end_sessions(); }
void MainWindowInstall::start_internal_portal_consent() const { deps_.portal->start_consent(); }
std::string MainWindowInstall::get_internal_portal_consent() const {
  return deps_.portal->consent();
}
std::string MainWindowInstall::get_internal_portal_consent_result() const {
  return deps_.portal->consent_result();
}
void MainWindowInstall::revoke_internal_portal_consent() const { deps_.portal->revoke_consent(); }
void MainWindowInstall::start_internal_portal_setup() const { deps_.portal->start_setup(); }
std::string MainWindowInstall::get_internal_portal_setup() const { return deps_.portal->setup(); }
std::string MainWindowInstall::get_internal_portal_setup_result() const {
  return deps_.portal->setup_result();
}
bool MainWindowInstall::is_internal_elevated() const { return deps_.views->is_root(); }
bool MainWindowInstall::is_internal_cursor_highlight() const {
  return deps_.views->cursor_highlight();
}
void MainWindowInstall::set_internal_cursor_highlight(bool on) const {
  deps_.views->set_cursor_highlight(on);
}
void MainWindowInstall::show_internal_terminal() const { deps_.views->show_terminal(); }
std::string MainWindowInstall::copy_internal_to_desktop() const {
  return "Diese Funktion gibt es nur in der internen Windows-Fassung.";
}

}  // namespace libquorvane::ui
