#include "src/main/main_window_install_wiring.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "libs/base/platform/linux/display_server.h"
#include "src/internal_relay/host_views/cursor_highlight.h"
#include "src/internal_relay/relay_state.h"
#include "src/ipc/ipc_requests.h"
#include "src/main/server_capture_wiring.h"
#include "src/platform/linux/linux_platform.h"

namespace quorvane {

namespace relay = libquorvane::internal_relay;

void MainWindowServerNotices::connection_error(const std::string& text) {
  relay::set_main_window_error(text);
}

MainWindowInstallDeps program_main_window_install_deps(const MainWindowServerNotices& notices,
                                                       std::atomic<bool>* exit_on_ipc_close,
                                                       vqz_common::transport::TlsMemory* tls) {
  MainWindowInstallDeps deps;
  deps.notices = &notices;
  deps.service = relay::default_service_operation_deps();
  deps.service.exit_on_ipc_close = exit_on_ipc_close;
  deps.service.send_server_option = [](const std::string& key, const std::string& value) {
    return libquorvane::ipc::set_config_blocking(key, value);
  };

  const auto service_active = [] {
    return libquorvane::platform::linux::run_systemctl(
        {"is-active", "--quiet", "pelvantor.service"});
  };
  deps.consent.display_server = [] { return base::platform::linux::detect_display_server(); };
  deps.consent.service_active = service_active;
  deps.consent.options = &config_local_options();

  deps.setup = relay::default_portal_setup_deps();
  // Chosen from the final service deps when the handlers are built.
  deps.setup.helper_program = nullptr;

  deps.update = relay::default_update_deps();
  deps.update.tls_memory = tls;

  deps.start_highlight = [](bool on) { relay::start_cursor_highlight(on); };
  deps.highlight_options = &config_local_options();
  return deps;
}

decltype(relay::PortalSetupDeps::helper_program) portal_helper_program(
    const relay::ServiceOperationDeps& service) {
  return
      [service]()
          -> base::Result<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> {
        auto helper = relay::prepare_helper_program(service);
        if (!helper) return std::unexpected(helper.error());
        return std::pair{helper->program, helper->temporary_folder};
      };
}

namespace {

relay::PortalSetupDeps with_helper_program(relay::PortalSetupDeps setup,
                                           const relay::ServiceOperationDeps& service) {
  if (!setup.helper_program) setup.helper_program = portal_helper_program(service);
  return setup;
}

}  // namespace

ProgramMainWindowInstall::ProgramMainWindowInstall(MainWindowInstallDeps deps)
    : platform_(std::move(deps.platform)),
      show_protocol_window_(std::move(deps.show_protocol_window)),
      notices_(deps.notices),
      service_(std::move(deps.service)),
      consent_(std::move(deps.consent)),
      setup_(with_helper_program(std::move(deps.setup), service_.deps())),
      update_{std::move(deps.update), service_.deps()},
      start_highlight_(std::move(deps.start_highlight)),
      highlight_options_(deps.highlight_options) {}

std::string ProgramMainWindowInstall::get_internal_version() {
  return relay::get_internal_version();
}

void ProgramMainWindowInstall::check_internal_update() {
  relay::check_internal_update(relay::update_state(), update_.update);
}

void ProgramMainWindowInstall::start_internal_update() {
  relay::start_internal_update(relay::update_state(), update_);
}

std::string ProgramMainWindowInstall::get_internal_update_status() {
  return relay::get_internal_update_status(relay::update_state());
}

std::string ProgramMainWindowInstall::get_internal_update_version() {
  return relay::get_internal_update_version(relay::update_state());
}

std::string ProgramMainWindowInstall::take_internal_update_error() {
  return relay::take_internal_update_error(relay::update_state());
}

void ProgramMainWindowInstall::run_internal_service_operation(int operation) {
  if (auto known = relay::service_operation_of(operation))
    service_.run_internal_service_operation(*known);
}

std::string ProgramMainWindowInstall::get_internal_service_result() {
  return service_.service_result();
}

std::string ProgramMainWindowInstall::get_internal_service_state() {
  return relay::get_internal_service_state(service_.deps());
}

bool ProgramMainWindowInstall::needs_internal_service_upgrade() {
  return relay::needs_internal_service_upgrade(service_.deps());
}

bool ProgramMainWindowInstall::is_internal_service_installed() {
  return relay::is_internal_service_installed(service_.deps());
}

std::string ProgramMainWindowInstall::restart_internal_service_ui() {
  return relay::restart_from_program_folder(service_.deps());
}

std::string ProgramMainWindowInstall::get_internal_host_status() {
  return notices_ ? notices_->internal_host_status() : "";
}

std::int32_t ProgramMainWindowInstall::get_internal_session_count() {
  return notices_ ? notices_->internal_session_count() : 0;
}

void ProgramMainWindowInstall::end_internal_sessions() {
  relay::end_internal_sessions(service_.deps());
}

bool ProgramMainWindowInstall::is_internal_cursor_highlight() {
  return highlight_options_ &&
         highlight_options_->get_local_option(std::string(relay::kHighlightOption)) == "Y";
}

void ProgramMainWindowInstall::set_internal_cursor_highlight(bool on) {
  const auto& service = service_.deps();
  // While the system service runs, the desktop belongs to its server process: the highlight is
  // drawn there, and this process keeps only the switch for its page.
  if (!service.run_systemctl({"is-active", "--quiet", "pelvantor.service"})) {
    if (start_highlight_) start_highlight_(on);
    return;
  }
  const std::string key(relay::kHighlightOption);
  if (highlight_options_) highlight_options_->set_local_option(key, on ? "Y" : "");
  if (auto sent = service.send_server_option(key, on ? "Y" : "N"); !sent) {
    relay::set_main_window_error(fmt::format(
        "Die Mausmarkierung konnte nicht geändert werden. Ursache: {}", sent.error().message()));
  }
}

}  // namespace quorvane
