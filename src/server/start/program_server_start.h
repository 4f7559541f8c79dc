#pragma once

// The server start's answers in the shipped program: this process, its options and the server's
// real parts. The composition root builds one and hands it to server_start as all three
// interfaces.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/vqz_common/runtime/blocking_pool.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/ipv6_discovery.h"
#include "src/common/nat_test_probe.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_handler.h"
#include "src/server/cursor_service/cursor_service.h"
#include "src/server/relay_accept.h"
#include "src/server/server.h"
#include "src/server/server_threads.h"
#include "src/server/start/server_capture.h"
#include "src/server/start/server_ipc_services.h"
#include "src/server/start/server_start.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::clipboard {
class ClipboardAccess;
class ClipboardListener;
}  // namespace libquorvane::clipboard

namespace libquorvane::server {

namespace input_service {
class InputService;
}
namespace uinput::layout {
class LayoutCache;
}

// The uinput devices of the real root service's channels, installed into `input`'s simulator;
// the keyboard types characters through `layout`, which the set-up primes.
UinputSetup system_uinput_setup(input_service::InputService& input,
                                uinput::layout::LayoutCache& layout);

// The process's input service, its keyboard-layout cache and clipboard, built once by the
// composition root; they outlive the server start.
struct ServerStartInput {
  input_service::InputService& input;
  uinput::layout::LayoutCache& layout;
  clipboard::ClipboardAccess& clipboard_access;
  clipboard::ClipboardListener& clipboard_listener;
};

class ServerHeartbeatSource;

// What the composition root builds once for the process and every start hands on: the server's
// connections (the entry and the table of streams not logged in yet), the IPC handler's
// services, the child processes the reaper collects and the real pauses of the loops. All of
// them outlive the start.
struct ServerStartRecords {
  ServerConnections connections;
  ServerIpcServices& ipc;
  ChildProcesses& children;
  Pauses& pauses;
  // The process's server-API sync, when each ID server last answered its mediators, and the
  // state those mediators share with the cycles and the IPC services.
  vqzs_http::ApiSync& api_sync;
  rendezvous_mediator::OnlineTimes& online_times;
  rendezvous_mediator::MediatorState& mediator;
  // The audio service's voice-call input and restart request, shared with the IPC audio control.
  audio_service::AudioInputRecord& audio_input;
  // Who the active desktop user is: the main endpoint's peer checks and the audio service ask.
  ipc::DesktopSessionSource& desktop_session;

  // The connector every outgoing link of the server goes through, the relay state its relay
  // acceptance records and the NAT test its threads share with the IPC's.
  const vqz_common::transport::Connector& connector;
  RelayState& relay_state;
  common::NatTestRunner& nat_test;
};

class ProgramServerStart final : public ServerStartFacts,
                                 public ServerStartThreads,
                                 public ServerStartParts {
 public:
  // The blocking work takes its lanes from `blocking` (kServerBlockingThreads) once, here.
  // `start_server` runs the server start once more on the calling thread (a retry of the sync
  // or the server hosted beside it); it is called on a detached thread of its own. The display
  // and window-focus bodies, the codec options and the portal answers are `capture`'s, which
  // outlives this; the held keys, the cursor service's key release and the clipboard service
  // are `input`'s; the registries, IPC services, child list and pauses are `records`'.
  ProgramServerStart(vqz_common::runtime::BlockingPool& blocking, ServerCaptureParts& capture,
                     ServerStartInput input,
                     std::function<void(bool is_server, bool no_server)> start_server,
                     ServerStartRecords records);
  ~ProgramServerStart() override;

  bool server_role() override;
  std::string display_server() override;
  std::string effective_username() override;
  bool outgoing_only() override;
  bool installed_location() override;
  std::string get_option(std::string_view key) override;
  std::vector<std::string> rendezvous_servers() override;
  bool service_installing() override;

  void start_on_new_thread(bool is_server, bool no_server) override;
  void ipc_endpoint_thread() override;
  void held_key_release_thread() override;
  void child_reaper_thread() override;
  void ipv6_probe() override;
  void nat_test() override;
  void latency_test() override;
  void lan_discovery_listener() override;
  void av1_self_test() override;

  base::Result<void> install_interrupt_handler() override;
  asio::awaitable<void> config_sync(std::unique_ptr<InitialSyncSender> signal) override;
  void start_api_sync() override;
  ServerPtr make_server() override;
  asio::awaitable<void> direct_access_listener(ServerPtr server) override;
  asio::awaitable<void> mediator(ServerPtr server, std::string address,
                                 rendezvous_mediator::MinCycleDurationHandle min_cycle) override;
  void reset_server_latencies() override;

 private:
  ServerCaptureParts& capture_;
  ServerStartInput input_;
  std::function<void(bool, bool)> start_server_;
  ServerStartRecords records_;
  vqz_common::runtime::BlockingLane handler_lane_;
  vqz_common::runtime::BlockingLane peer_checks_;
  std::shared_ptr<ServerHeartbeatSource> heartbeat_;
  // This host's public IPv6 address, as the start's probe found it.
  common::PublicIpv6 public_ipv6_;
  std::optional<ipc::IpcHandler> handler_;
};

}  // namespace libquorvane::server
