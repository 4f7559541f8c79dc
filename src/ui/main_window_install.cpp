#include "src/ui/main_window_install.h"

#include <filesystem>
#include <system_error>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/startup_helpers.h"
#include "src/common/update_check.h"

namespace libquorvane::ui {

bool PlatformInstallation::restart_as(const std::string& role) const {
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

void PlatformInstallation::goto_install() const { (void)restart_as("--install"); }
void PlatformInstallation::update_me(const std::string&) const { (void)restart_as("--install"); }
void PlatformInstallation::run_without_install() const { (void)restart_as("--noinstall"); }

bool PlatformInstallation::show_run_without_install() const {
  if (common::custom_client_setting_is_yes("disable-installation")) return false;
  if (deps_.argv.empty()) return false;
  return base::ascii_lower(deps_.argv[0]).ends_with("install.exe") && deps_.argv.size() < 2;
}

bool PlatformInstallation::is_installed() const { return deps_.host->installed_location(); }
std::string PlatformInstallation::get_software_update_url() const {
  return common::software_update_url();
}

std::string PlatformInstallation::version_of_update_url(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  const auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string PlatformInstallation::store_path_of_update_url(const std::string& url,
                                                           const std::string& temp_dir,
                                                           const std::string& app_name) {
  const auto slash = url.rfind('/');
  std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  // An address ending in "/" or none at all names no file.
  if (name.empty()) name = app_name;
  return (std::filesystem::path(temp_dir) / name).string() + ".deb";
}

std::string PlatformInstallation::get_new_version() const {
  return version_of_update_url(common::software_update_url());
}

std::string PlatformInstallation::get_software_store_path() const {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return store_path_of_update_url(common::software_update_url(), temp.string(),
                                  vqz_common::config::app_name());
}

}  // namespace libquorvane::ui
