#include "src/core_main/core_main.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "libs/base/atomic_file.h"
#include "libs/base/build_info.h"
#include "libs/base/platform/crash_handler.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/builtin_settings.h"
#include "src/common/startup/custom_client.h"
#include "src/common/startup/startup_helpers.h"
#include "src/core_main/cli_args.h"
#include "src/core_main/cli_roles.h"
#include "src/core_main/one_shot.h"
#include "src/internal_relay/service_config_import.h"
#include "src/ipc/ipc_endpoint.h"
#include "src/platform/linux/linux_platform.h"
#include "src/platform/linux/service_switch.h"

namespace libquorvane::core_main {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "libquorvane::core_main";

bool privileged() { return platform::linux::is_installed_location() && platform::linux::is_root(); }

CoreResult not_built(std::string_view what) { return CoreResult::failed(not_built_text(what)); }

// The tray runs beside the process that starts it. The reaper collects it once it ends (at once
// where the tray is not built), so that it does not stay a zombie for the server's whole life.
void start_tray(const RoleBodies& bodies) {
  auto tray = common::spawn_self_process({"--tray"});
  if (!tray) {
    LOG_DEBUG(kTarget, "{}", tray.error().message());
    return;
  }
  if (bodies.add_child_process) bodies.add_child_process(*tray);
}

CoreResult run_server_role(const RoleBodies& bodies) {
  // Without the server there is nothing to start a tray for.
  if (!bodies.server_start) return not_built("the per-user server (--server)");
  LOG_INFO(kTarget, "start --server with user {}", platform::linux::effective_username());
  if (bodies.wayland_capture_error_hook) {
    LOG_INFO(kTarget, "Wayland capture error hook installed");
  }
  platform::linux::remove_autostart_entry();
  platform::linux::stop_user_trays();
  start_tray(bodies);
  bodies.server_start(true, false);
  return CoreResult::finished();
}

CoreResult dispatch(const std::vector<std::string>& args, const RoleBodies& bodies) {
  const std::string& first = args[0];
  const size_t n = args.size();
  if (first == "--cm") return CoreResult::window(args);
  if (first == "--tray") {
    if (platform::linux::check_process("--tray", true)) return CoreResult::finished();
    if (!bodies.start_tray) return not_built("the tray icon (--tray)");
    return CoreResult::finished(bodies.start_tray());
  }
  if (first == "--remove") {
    if (n != 2) return CoreResult::window(args);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::error_code ec;
    fs::remove(args[1], ec);
    return CoreResult::finished();
  }
  if (first == "--server") return run_server_role(bodies);
  if (first == "--service") {
    LOG_INFO(kTarget, "start --service");
    if (!bodies.run_root_service) return not_built("the root service (--service)");
    bodies.run_root_service();
    return CoreResult::finished();
  }
  if (first == "-gtk-sudo") {
    if (n < 3) return CoreResult::finished();
    if (!bodies.gtk_sudo_main) return not_built("the password dialog (-gtk-sudo)");
    bodies.gtk_sudo_main(args);
    return CoreResult::finished();
  }
  if (first == "--whiteboard") {
    if (!bodies.whiteboard_main) return not_built("the whiteboard overlay (--whiteboard)");
    bodies.whiteboard_main();
    return CoreResult::finished();
  }
  if (first == "--install-service") {
    LOG_INFO(kTarget, "start --install-service");
    if (!bodies.install_service) return not_built("the service installation (--install-service)");
    bodies.install_service();
    return CoreResult::finished();
  }
  if (first == "--uninstall-service") {
    LOG_INFO(kTarget, "start --uninstall-service");
    if (!bodies.uninstall_service) return not_built("the service removal (--uninstall-service)");
    bodies.uninstall_service(false);
    return CoreResult::finished();
  }
  if (first == "--cm-clipboard" || first == "--terminal-helper" ||
      first == "--check-hwcodec-config")
    return CoreResult::finished();
  if (core_main::is_one_shot_command(first)) {
    vqz_common::transport::TlsMemory own_tls;
    const vqz_common::transport::Connector own_connector(
        vqz_common::transport::ConnectTransports{.tls_memory = &own_tls});
    auto link = core_main::make_service_link(bodies.connector ? *bodies.connector : own_connector);
    core_main::ApiAccess api = core_main::default_api_access(
        bodies.tls_memory ? *bodies.tls_memory : own_tls, bodies.stream_threads);
    core_main::Context ctx{*link, api, std::cout, privileged};
    auto status = core_main::run_one_shot(args, ctx);
    std::cout.flush();
    if (!status) return CoreResult::failed(status.error().message());
    return CoreResult::finished(*status);
  }
  return CoreResult::window(args);
}

}  // namespace

CoreResult core_main(const std::vector<std::string>& process_args, const RoleBodies& bodies) {
  for (const std::string& a : process_args)
    if (!base::utf8_valid(a)) return CoreResult::failed("an argument is not valid UTF-8");

  auto exe = base::platform::own_executable();
  auto prepared = common::prepare_process_config(exe ? exe->parent_path() : fs::path());
  if (auto failed = internal_relay::import_service_config_at_start(process_args)) {
    // Its record waits for the service's log.
    prepared.early_records.push_back(std::move(*failed));
    vqz_common::config::init_log("service");
    common::write_early_records(prepared.early_records);
    return CoreResult::finished(1);
  }
  common::finish_process_config(prepared);

  core_main::CleanedArgs cleaned = core_main::remove_leading_flags(process_args);
  std::vector<std::string> args = std::move(cleaned.args);
  bool no_server = cleaned.no_server;

  if (auto replace = core_main::take_replace_argument(args); replace.pid)
    core_main::wait_for_replaced_process(*replace.pid);

  if (args.empty()) {
    if (platform::linux::check_process("--server", false) &&
        !platform::linux::check_process("--tray", true)) {
      platform::linux::remove_autostart_entry();
      start_tray(bodies);
    }
  } else {
    for (std::string_view prefix : {"--internal-service-operation=", "--internal-portal-setup="}) {
      if (!args[0].starts_with(prefix)) continue;
      const bool service = prefix.starts_with("--internal-service");
      const auto& body = service ? bodies.service_operation : bodies.portal_setup;
      if (!body)
        return not_built(service ? "the privileged service operation" : "the portal set-up");
      auto done = body(std::string_view(args[0]).substr(prefix.size()));
      if (!done) return CoreResult::failed(done.error().message());
      return CoreResult::finished();
    }
  }

  // A segmentation fault switches off what the stack blames for the next start, tells the user,
  // and gives the input injection's remapped keys and held modifiers back before the process dies.
  {
    base::platform::CrashHandlerDeps crash;
    crash.set_option = [](std::string_view key, std::string_view value) {
      vqz_common::config::set_option(std::string(key), std::string(value));
    };
    crash.log = [](bool error, std::string_view line) {
      if (error)
        LOG_ERROR("base::platform", "{}", line);
      else
        LOG_INFO("base::platform", "{}", line);
    };
    crash.exit_cleanup = bodies.crash_cleanup;
    base::platform::install_crash_handler(std::move(crash));
  }

  for (const std::string& a : args) {
    if (a == "--noinstall") {
      args.clear();
      break;
    }
  }
  if (common::custom_client_setting_is_yes("disable-installation"))
    std::erase(args, std::string("--install"));

  if (!args.empty()) {
    if (args[0] == "--build-date") {
      std::cout << base::kBuildDate << '\n' << std::flush;
      return CoreResult::finished();
    }
    if (args[0] == "--version") {
      std::cout << base::kVersion << '\n' << std::flush;
      return CoreResult::finished();
    }
  } else if (platform::linux::run_systemctl(
                 {"is-active", "--quiet",
                  std::string(platform::linux::kServiceUnit) + ".service"})) {
    no_server = true;
  }

  vqz_common::config::init_log(core_main::log_name_for(args));
  common::write_early_records(prepared.early_records);

  if (args.empty() || core_main::is_empty_deep_link(args[0], vqz_common::config::app_name())) {
    if (bodies.server_start) {
      std::thread([server = bodies.server_start, no_server] { server(false, no_server); }).detach();
    } else {
      LOG_DEBUG(kTarget, "{}", not_built_text("the in-process server connection"));
    }
    return CoreResult::window(args);
  }

  // A root command of the installed program talks to the desktop user's server, not to a
  // server of root's own.
  ipc::RouteMainIpcToUser route(platform::linux::is_installed_location() &&
                                        platform::linux::effective_username() == "root" &&
                                        common::is_settings_command(args[0], true)
                                    ? bodies.desktop_session
                                    : nullptr);
  return dispatch(args, bodies);
}

}  // namespace libquorvane::core_main
