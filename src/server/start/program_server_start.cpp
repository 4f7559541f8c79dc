#include "src/server/start/program_server_start.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "libs/base/platform/process_role.h"
#include "libs/pixora/src/common/aom.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "src/common/ipv6_discovery.h"
#include "src/common/nat_test_probe.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/platform/linux/linux_platform.h"
#include "src/platform/linux/service_switch.h"
#include "src/platform/linux/sudo_env.h"
#include "src/rendezvous_mediator/direct_access.h"
#include "src/rendezvous_mediator/lan.h"
#include "src/rendezvous_mediator/latency_test_run.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/clipboard_service/clipboard_service.h"
#include "src/server/connection_run.h"
#include "src/server/input_service/input_service.h"
#include "src/server/start/interrupt_handler.h"
#include "src/server/start/mediator_requests.h"
#include "src/server/start/server_ipc_services.h"
#include "src/server/uinput/layout/layout_cache.h"
#include "src/server/uinput/uinput_client.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server {
namespace {

namespace cfg = vqz_common::config;
namespace mediator = rendezvous_mediator;

// The screen area goes to the root service's control channel before the devices are made.
asio::awaitable<base::Result<void>> uinput_control_start(UinputArea area) {
  auto connection = co_await ipc::ipc_connect(kStartIpcTimeoutMs, "_uinput_control");
  if (!connection) co_return std::unexpected(connection.error());
  ipc::Data resolution{ipc::data::Control{
      ipc::DataControl{ipc::control::Resolution{area.min_x, area.max_x, area.min_y, area.max_y}}}};
  auto sent = co_await ipc::ipc_send(*connection, resolution);
  if (!sent) co_return sent;
  // The reply carries nothing; a silent root service must not hold the start up.
  (void)co_await ipc::next_timeout(*connection, kStartIpcTimeoutMs);
  co_return base::Result<void>();
}

// The clients of the root service's keyboard and mouse channels, each with a runtime of its
// own; the keyboard types characters through the layout cache. Each travels as the owning
// pointer the input library takes.
asio::awaitable<base::Result<std::shared_ptr<void>>> uinput_client(
    uinput::layout::LayoutCache* layout, std::string postfix) {
  if (postfix == "_uinput_keyboard") {
    auto keyboard = uinput::connect_uinput_keyboard(layout, kStartIpcTimeoutMs);
    if (!keyboard) co_return std::unexpected(keyboard.error());
    co_return std::shared_ptr<void>(
        std::make_shared<std::unique_ptr<keyvane::CustomKeyboard>>(std::move(*keyboard)));
  }
  auto mouse = uinput::connect_uinput_mouse(kStartIpcTimeoutMs);
  if (!mouse) co_return std::unexpected(mouse.error());
  co_return std::shared_ptr<void>(
      std::make_shared<std::unique_ptr<keyvane::CustomMouse>>(std::move(*mouse)));
}

// The input service's simulator leaves X11 mode and takes both clients.
void install_uinput_clients(input_service::InputService& input, std::shared_ptr<void> keyboard,
                            std::shared_ptr<void> mouse) {
  auto locked = input.lock_simulator();
  locked.simulator.is_x11 = false;
  locked.simulator.set_custom_keyboard(
      std::move(*static_cast<std::unique_ptr<keyvane::CustomKeyboard>*>(keyboard.get())));
  locked.simulator.set_custom_mouse(
      std::move(*static_cast<std::unique_ptr<keyvane::CustomMouse>*>(mouse.get())));
}

}  // namespace

// The heartbeat reports the server's live connections once the server object exists (the sync
// starts a step before it).
class ServerHeartbeatSource : public vqzs_http::HeartbeatSource {
 public:
  ServerHeartbeatSource(vqz_common::transport::TlsMemory* tls,
                        vqz_common::transport::StreamThreads* threads)
      : vqzs_http::HeartbeatSource(tls, threads) {}
  void set_server(ServerPtr server) {
    std::lock_guard lock(mutex_);
    server_ = std::move(server);
  }
  vqzs_http::ConnectionIds live_connections() override {
    ServerPtr server;
    {
      std::lock_guard lock(mutex_);
      server = server_;
    }
    vqzs_http::ConnectionIds ids;
    if (!server) return ids;
    std::shared_lock lock(server->lock);
    for (const auto& [id, connection] : server->connections) ids.push_back(id);
    return ids;
  }

 private:
  std::mutex mutex_;
  ServerPtr server_;
};

UinputSetup system_uinput_setup(input_service::InputService& input,
                                uinput::layout::LayoutCache& layout) {
  return UinputSetup{
      uinput_control_start,
      [&layout](std::string postfix) { return uinput_client(&layout, std::move(postfix)); },
      [&input](std::shared_ptr<void> keyboard, std::shared_ptr<void> mouse) {
        install_uinput_clients(input, std::move(keyboard), std::move(mouse));
      },
      [&layout] { layout.prime_layout_cache(); }};
}

ProgramServerStart::ProgramServerStart(vqz_common::runtime::BlockingPool& blocking,
                                       ServerCaptureParts& capture, ServerStartInput input,
                                       std::function<void(bool, bool)> start_server,
                                       ServerStartRecords records)
    : capture_(capture),
      input_(input),
      start_server_(std::move(start_server)),
      records_(std::move(records)),
      handler_lane_(blocking.lane(kIpcHandlerBlockingThreads)),
      peer_checks_(blocking.lane(kIpcPeerCheckThreads)),
      heartbeat_(std::make_shared<ServerHeartbeatSource>(records_.ipc.tls_memory(),
                                                         records_.connections.stream_threads)) {}

ProgramServerStart::~ProgramServerStart() = default;

bool ProgramServerStart::server_role() { return base::platform::is_server_role(); }
std::string ProgramServerStart::display_server() { return platform::linux::display_server(); }
std::string ProgramServerStart::effective_username() {
  return platform::linux::effective_username();
}
bool ProgramServerStart::outgoing_only() { return is_outgoing_only(); }
bool ProgramServerStart::installed_location() { return is_installed_location(); }
std::string ProgramServerStart::get_option(std::string_view key) { return cfg::get_option(key); }
std::vector<std::string> ProgramServerStart::rendezvous_servers() {
  return cfg::get_rendezvous_servers();
}
// No mediator runs in a cycle that begins while this process installs the system service.
bool ProgramServerStart::service_installing() { return platform::linux::installing_service(); }

void ProgramServerStart::start_on_new_thread(bool is_server, bool no_server) {
  spawn_detached([is_server, no_server, &start = start_server_] { start(is_server, no_server); });
}

void ProgramServerStart::ipc_endpoint_thread() {
  // The handler outlives the thread: the process ends with the endpoint.
  handler_.emplace(records_.ipc.services(), handler_lane_);
  libquorvane::server::ipc_endpoint_thread(
      ipc_endpoint_deps(*handler_, peer_checks_, records_.desktop_session));
}

// Every 10 s the input service releases the keys a peer has held for six minutes or more.
void ProgramServerStart::held_key_release_thread() {
  HeldKeys keys;
  keys.release_pressed_keys = [&input = input_.input](bool all) {
    input.release_pressed_keys(all);
  };
  keys.fix_key_down_timeout_at_exit = [&input = input_.input] {
    input.fix_key_down_timeout_at_exit();
  };
  libquorvane::server::held_key_release_thread(std::move(keys));
}

void ProgramServerStart::child_reaper_thread() {
  libquorvane::server::child_reaper_thread(records_.children);
}
void ProgramServerStart::ipv6_probe() { public_ipv6_.probe_blocking(); }
void ProgramServerStart::nat_test() { records_.nat_test.test_nat_blocking(); }
void ProgramServerStart::latency_test() {
  mediator::test_rendezvous_servers_blocking(records_.connector);
}
void ProgramServerStart::lan_discovery_listener() { mediator::lan_discovery_listener(); }

// Runs on its own thread, started only while "av1-test" holds no verdict; stores the verdict.
void ProgramServerStart::av1_self_test() {
  pixora::common::av1_encoder_self_test(capture_.codec_options());
}

base::Result<void> ProgramServerStart::install_interrupt_handler() {
  return libquorvane::server::install_interrupt_handler([&ipc = records_.ipc] {
    ipc.platform().fix_key_down_timeout_at_exit();
    end_server_process(0);
  });
}

asio::awaitable<void> ProgramServerStart::config_sync(std::unique_ptr<InitialSyncSender> signal) {
  ConfigSyncSettings settings;
  settings.server_role = base::platform::is_server_role();
  settings.restart = &records_.ipc.restart_targets();
  settings.tls_memory = records_.ipc.tls_memory();
  settings.pauses = &records_.pauses;
  return config_sync_with_root(std::move(settings), std::move(signal));
}

void ProgramServerStart::start_api_sync() { records_.api_sync.start(heartbeat_); }

ServerPtr ProgramServerStart::make_server() {
  StandardServiceDeps services;
  capture_.fill_capture_bodies(services);
  // The cursor service's cache is the server's one (it outlives the server); its key release is
  // the input service's.
  cursor_service::CursorServiceDeps cursor;
  cursor.cache = &capture_.cursor_cache();
  cursor.release_pressed_keys = [&input = input_.input] { input.release_pressed_keys(true); };
  services.mouse_cursor = cursor_service::cursor_service_body(std::move(cursor));
  services.mouse_cursor_send = cursor_service::cursor_subscriber_send;
  services.audio = [&record = records_.audio_input, &desktop = records_.desktop_session](
                       service::PlainServiceHandle audio, std::any&) {
    audio_service::AudioServiceDeps deps;
    deps.is_nologin_shell_user = [&desktop] {
      return platform::linux::is_desktop_user_nologin_shell(desktop);
    };
    return audio_service::audio_service_run(audio, record, deps);
  };
  services.clipboard = clipboard_service::clipboard_service_body(
      {&input_.clipboard_listener, &input_.clipboard_access});
  // The mouse-position service reads where the input service records the local pointer and
  // the latest peer input.
  services.cursor_position = input_.input.environment().cursor_record;
  services.peer_input = input_.input.environment().peer_input_record;
  ServerPtr server = server_new(services, records_.connections);
  heartbeat_->set_server(server);
  return server;
}

asio::awaitable<void> ProgramServerStart::direct_access_listener(ServerPtr server) {
  return libquorvane::server::direct_access_listener(std::move(server));
}

asio::awaitable<void> ProgramServerStart::mediator(ServerPtr server, std::string address,
                                                   mediator::MinCycleDurationHandle min_cycle) {
  return rendezvous_mediator_run(std::move(server), std::move(address), std::move(min_cycle),
                                 records_.online_times, records_.mediator, records_.connector,
                                 records_.relay_state);
}

void ProgramServerStart::reset_server_latencies() { cfg::reset_server_latencies(); }

}  // namespace libquorvane::server
