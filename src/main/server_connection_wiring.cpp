#include "src/main/server_connection_wiring.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "libs/base/clock.h"
#include "libs/base/platform/process_role.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/password_security_settings.h"
#include "src/auth_2fa/totp.h"
#include "src/platform/linux/linux_platform.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/server/connection/cm_link.h"
#include "src/server/connection/dispatch.h"
#include "src/server/connection/engine_file_jobs.h"
#include "src/server/connection/file_requests.h"
#include "src/server/connection/login_handlers.h"
#include "src/server/connection/logon_response.h"
#include "src/server/connection/password_check.h"
#include "src/server/connection/trusted_device_check.h"
#include "src/server/connection_entry.h"
#include "src/server/connection_run.h"
#include "src/server/input_service/input_port.h"
#include "src/server/interfaces/file_jobs.h"
#include "src/server/interfaces/logon_host.h"
#include "src/server/interfaces/not_built.h"
#include "src/server/login_failure_check/login_failure_check.h"
#include "src/server/login_failure_check/temporary_password_failures.h"

namespace quorvane {

namespace asio = boost::asio;
namespace server = libquorvane::server;
namespace conn = libquorvane::server::connection;
namespace interfaces = libquorvane::server::interfaces;
namespace lfc = libquorvane::server::login_failure_check;

ServerLoginRecords::ServerLoginRecords()
    : failures(::base::system_clock()),
      temporary_password(lfc::config_temporary_password_hooks()) {}

conn::LoginDeps server_login_deps(ServerLoginRecords& records,
                                  libquorvane::ipc::DesktopSessionSource& desktop) {
  conn::LoginDeps deps;
  deps.failures = &records.failures;
  deps.temporary_password_outcome = [&records](bool success, std::string_view ip) {
    records.temporary_password.update(success, ip);
  };
  deps.passwords = conn::config_password_settings([] {});
  deps.has_valid_password = [] { return vqz_common::config::has_valid_password(); };
  deps.device_id = [] { return vqz_common::config::get_id(); };
  deps.privacy_mode_on = [] {
    return libquorvane::privacy_mode::process_privacy_mode().privacy_mode_query();
  };
  auto platform =
      std::make_shared<conn::SessionLockPlatform>(conn::system_session_lock_platform(desktop));
  deps.is_nologin_shell_user = [platform] {
    return platform->is_nologin_shell_user && platform->is_nologin_shell_user();
  };
  deps.is_session_locked = [platform] { return conn::is_session_locked(*platform); };
  deps.trusted_devices = conn::config_trusted_device_store();
  deps.totp_clock = &::base::system_clock();
  deps.totp_guard = &records.totp_guard;
  deps.start_cm_link = [&desktop](conn::Connection& c, conn::DataReceiver to_cm_rx,
                                  conn::DataSender cm_commands_tx) {
    auto link = conn::system_cm_link_deps(
        [server = c.server](pid_t pid) {
          if (server) server->add_child_process(pid);
        },
        c.deps.registries, desktop);
    link.time = c.deps.time;
    link.write_budget = c.file_state.upload_budget;
    conn::spawn_connection_cm_ipc_task(c.executor, std::move(to_cm_rx), std::move(cm_commands_tx),
                                       std::move(link));
  };
  deps.send_logon_response = [](conn::Connection& c) -> asio::awaitable<bool> {
    co_return co_await conn::send_logon_response(c);
  };
  deps.dispatch_authorized = [](conn::Connection& c, vqz::Message message) {
    return conn::dispatch_authorized_message(c, std::move(message));
  };
  deps.dispatch_authorized_at_once = [](conn::Connection& c, vqz::Message& message) {
    return conn::dispatch_authorized_at_once(c, message);
  };
  return deps;
}

conn::ConnectionDeps server_connection_deps(conn::ConnectionLanes lanes,
                                            std::shared_ptr<const conn::LogonEnvironment> logon,
                                            const interfaces::ServerNeighbours& neighbours,
                                            std::shared_ptr<conn::ConnectionRegistries> registries,
                                            ServerLoginRecords& records,
                                            libquorvane::ipc::DesktopSessionSource& desktop) {
  conn::ConnectionDeps deps;
  deps.registries = std::move(registries);
  deps.lanes = std::move(lanes);
  deps.logon = std::move(logon);
  conn::reach_neighbours(deps, neighbours);
  // The transfer engine's read jobs and recursive listing, for the process's effective user.
  // The limit on files a job may hold, from the built-in setting, which is fixed once the
  // process has read its configuration.
  deps.file_jobs = conn::engine_file_jobs(
      [] { return ::geteuid() == 0; },
      [] {
        return conn::parse_file_count_limit(
            vqz_common::config::read_builtin_setting("file-transfer-max-files"));
      });
  deps.file_view = neighbours.file_view ? neighbours.file_view
                                        : std::make_shared<interfaces::NotBuiltFileView>();
  deps.handlers = std::make_shared<conn::LoginHandlers>(server_login_deps(records, desktop));
  deps.get_option = [](std::string_view key) { return vqz_common::config::get_option(key); };
  deps.read_builtin_setting = [](std::string_view key) {
    return vqz_common::config::read_builtin_setting(key);
  };
  deps.connection_salt = [] { return vqz_common::config::get_permanent_password_salt(); };
  deps.is_server_role = [] { return ::base::platform::is_server_role(); };
  deps.effective_user = [] { return libquorvane::platform::linux::effective_username(); };
  deps.check_process = [](std::string_view arg, bool same_user) {
    return libquorvane::platform::linux::check_process(arg, same_user);
  };
  deps.random = [] {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
  };
  return deps;
}

server::ConnectionEntry server_connection_entry(
    conn::ConnectionLanes lanes, interfaces::ServerNeighbours neighbours,
    ServerRegistries& registries, ServerCapture& capture,
    server::input_service::InputService& input, libquorvane::ipc::DesktopSessionSource& desktop,
    vqz_common::transport::StreamThreads& stream_threads, ConnectionRelayPorts relay) {
  // Built on the first connection, once: the video and input sides come up only when a peer
  // does, and a process that never serves one never builds them.
  struct Built {
    std::once_flag once;
    ServerLoginRecords login;
    std::optional<conn::ConnectionDeps> deps;
  };
  auto built = std::make_shared<Built>();
  return [lanes = std::move(lanes), neighbours = std::move(neighbours), built,
          connections = registries.connections, children = &registries.children,
          tls = registries.tls_memory, &capture, &input, &desktop, &stream_threads,
          relay = std::move(relay)](server::ConnectionStart start) {
    std::call_once(built->once, [&] {
      // One logon environment for every connection; the login's displays, cameras, encodings
      // and quality entry are the video side's.
      auto logon = std::make_shared<const conn::LogonEnvironment>(
          conn::standard_logon_environment(capture.video_logon_host(neighbours.logon_host),
                                           neighbours.session_teardown, built->login.failures));
      conn::ConnectionDeps deps = server_connection_deps(lanes, std::move(logon), neighbours,
                                                         connections, built->login, desktop);
      deps.tls_memory = tls;
      deps.stream_threads = &stream_threads;
      deps.session_registry = relay.sessions;
      // The display list and the desktop restoration at the end of a session are the capture
      // side's, the input the input side's.
      deps.displays = capture.displays_port();
      deps.video = capture.video_port();
      deps.input = server::input_service::input_port(input);
      deps.session_teardown = capture.session_teardown(neighbours.session_teardown);
      built->deps = std::move(deps);
    });
    conn::ConnectionDeps deps = *built->deps;
    deps.session_services = capture.video_session_services(deps.session_services, start.conn_id);
    return server::run_server_connection(std::move(start), std::move(deps), *children);
  };
}

}  // namespace quorvane
