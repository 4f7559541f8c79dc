#pragma once

// What the main IPC endpoint of the server asks of the rendezvous mediator and the server: the
// restarts, the tests run beside the mediator, the registration's state and the built-in server
// addresses. Each answer reads the process-wide state the mediator and the relay acceptance
// keep; the rest of the handler's questions keep their neutral answers. The composition root
// builds them once, with the connections' registries and what the capture and input sides
// answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libs/vqz_common/transport/option_change.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/nat_test_probe.h"
#include "src/internal_relay/host_views/protocol_render.h"
#include "src/ipc/ipc_handler_services.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/interfaces/host_views.h"
#include "src/server/interfaces/session_registry.h"
#include "src/server/relay_accept.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server {

namespace audio_service {
class AudioInputRecord;
}  // namespace audio_service

// What the IPC answers share with the relay acceptance and the tests the server start runs: the
// connector the tests connect through, the relay state and the NAT test's runner. The server's
// composition owns them; they outlive the services.
struct ServerRendezvousRecords {
  const vqz_common::transport::Connector& connector;
  const RelayState& relay_state;
  common::NatTestRunner& nat_test;
};

class ServerRendezvousControl : public ipc::RendezvousControl {
 public:
  // `api_sync` is the process's server-API sync, `online_times` its mediators' answers and
  // `mediator` their shared state; the tests connect through `connector` and the NAT test is
  // `nat_test`'s. All outlive this.
  ServerRendezvousControl(const vqzs_http::ApiSync& api_sync,
                          const rendezvous_mediator::OnlineTimes& online_times,
                          rendezvous_mediator::MediatorState& mediator,
                          const vqz_common::transport::Connector& connector,
                          common::NatTestRunner& nat_test)
      : api_sync_(api_sync),
        online_times_(online_times),
        mediator_(mediator),
        connector_(connector),
        nat_test_(nat_test) {}

  // Both restart flags of the mediator; it logs "server restart".
  void restart_mediator() override;
  void clear_deployment_required() override;
  // The rendezvous-server latency test on a detached thread.
  void start_rendezvous_server_test() override;
  // The NAT type test on a detached thread (one runs at a time among those of `nat_test`).
  void start_nat_test() override;
  // Set once the server-API heartbeat was answered.
  bool sync_config_snapshot() override;
  // The largest time of the mediator's online map, 0 before any ID server answered.
  std::int64_t latest_online_time() override;
  // The protocol keys, answered by the renderer of this process's host views once it is set.
  std::optional<std::string> internal_protocol_item(std::string_view name) override;
  void set_protocol_renderer(internal_relay::ProtocolRenderer* renderer) { protocol_ = renderer; }

 private:
  std::atomic<internal_relay::ProtocolRenderer*> protocol_{nullptr};
  const vqzs_http::ApiSync& api_sync_;
  const rendezvous_mediator::OnlineTimes& online_times_;
  rendezvous_mediator::MediatorState& mediator_;
  const vqz_common::transport::Connector& connector_;
  common::NatTestRunner& nat_test_;
};

// The host status and the connection error are composed above the server (from the mediators'
// state and the relay acceptance's record); the program's wiring hands both in.
class ServerHostStatus : public ipc::HostStatus {
 public:
  // The status text comes from `status_json` (none: ""). Set before the endpoint serves.
  void set_status_json(std::function<std::string()> status_json) {
    status_json_ = std::move(status_json);
  }
  // The connection error comes from `error_text` (none: ""). Set before the endpoint serves.
  void set_connection_error_text(std::function<std::string()> error_text) {
    connection_error_text_ = std::move(error_text);
  }
  std::string host_status_json() override;
  std::string connection_error_text() override;

 private:
  std::function<std::string()> status_json_;
  std::function<std::string()> connection_error_text_;
};

// What the platform control asks of the capture and the input sides.
struct ServerPlatformSides {
  // A portal session is held.
  std::function<bool()> portal_session_held;
  // Releases the stored portal state.
  std::function<void()> release_portal_state;
  // The input service's own release of the keys it holds, its exit flag set after it.
  std::function<void()> fix_key_down_timeout_at_exit;
  // Ends the main loop of the window this process shows (a close request in the main window's
  // process); empty: the process shows none.
  std::function<void()> quit_main_loop;
};

class ServerPlatformControl : public ipc::PlatformControl {
 public:
  // Empty sides answer no session and do nothing.
  ServerPlatformControl(ServerPlatformSides sides, connection::HeldKeyRegistry& held_keys)
      : sides_(std::move(sides)), held_keys_(&held_keys) {}

  // Ends the process with `code` the way a close request or an interrupt wants it: the standard
  // streams flushed, then gone at once. The server's threads (services, tests, mediators) still
  // run, so the process-wide objects they use are not destroyed under them as exit() would.
  void exit_process(int code) override;
  // Starts the program again with "--no-server" (the main window that served closes for a server
  // of its own); the child is not waited for, a failed start is dropped.
  void spawn_no_server_process() override;
  // A portal session is held; the stored portal state is released.
  bool rdp_session_present() override;
  void reset_wayland_capture() override;
  // The modifier keys every live connection's peer still holds are released.
  void fix_key_down_timeout_at_exit() override;
  // The process's privacy mode: switched to the implementation of a new option map's key, and
  // turned off (for whoever holds it, as off by the peer) when the IPC channel closes.
  void privacy_mode_impl_lookup(const std::string& key) override;
  void turn_off_privacy_mode() override;

 private:
  ServerPlatformSides sides_;
  connection::HeldKeyRegistry* held_keys_;
};

// The voice-call input and the capture restarts of the audio service, in `record` (which
// outlives this).
class ServerAudioControl final : public ipc::AudioControl {
 public:
  explicit ServerAudioControl(audio_service::AudioInputRecord& record) : record_(record) {}
  std::optional<std::string> voice_call_input() override;
  void switch_audio_input(const std::string& input, bool restart) override;
  void restart_audio_service() override;

 private:
  audio_service::AudioInputRecord& record_;
};

// The cursor highlight of the host views, and the end of the window's main loop.
class ServerWindowControl : public ipc::WindowControl {
 public:
  ServerWindowControl(std::shared_ptr<interfaces::HostViews> views,
                      std::function<void()> quit_main_loop = {})
      : views_(std::move(views)), quit_main_loop_(std::move(quit_main_loop)) {}
  void quit_main_loop() override;
  void start_cursor_highlight(bool on) override;

 private:
  std::shared_ptr<interfaces::HostViews> views_;
  std::function<void()> quit_main_loop_;
};

// Ends the process with `code` through base::end_process_now: its end hooks, the standard streams
// flushed, no destructor run.
[[noreturn]] void end_server_process(int code);

// The targets of the restarts that follow an option change: the mediator, and the audio
// service's capture restart and voice-call input through `audio` (both outlive this).
class ServerRestartTargets : public vqz_common::transport::RestartTargets {
 public:
  ServerRestartTargets(rendezvous_mediator::MediatorState& mediator, ipc::AudioControl& audio)
      : mediator_(mediator), audio_(audio) {}
  void restart_mediator() override;
  void restart_audio() override;
  void switch_voice_call_input(const std::string& input) override;

 private:
  rendezvous_mediator::MediatorState& mediator_;
  ipc::AudioControl& audio_;
};

// The services handed to the main IPC endpoint's handler of the server process: the
// implementations above over the process's server-API sync, its mediators' answers and state, and
// the connections' session registry, the others neutral. Built once and kept for the process's
// life: the endpoint's thread still asks them while the process exits.
class ServerIpcServices {
 public:
  // The sessions ended over the IPC are those of `sessions` (none: nothing is ended).
  ServerIpcServices(connection::ConnectionRegistries& registries,
                    std::shared_ptr<interfaces::SessionRegistry> sessions,
                    ServerPlatformSides sides, std::shared_ptr<interfaces::HostViews> views,
                    const vqzs_http::ApiSync& api_sync,
                    const rendezvous_mediator::OnlineTimes& online_times,
                    rendezvous_mediator::MediatorState& mediator,
                    audio_service::AudioInputRecord& audio_input,
                    ServerRendezvousRecords rendezvous_records,
                    terminal_service::TerminalHost* terminals = nullptr,
                    vqz_common::transport::TlsMemory* tls_memory = nullptr);
  ServerIpcServices(const ServerIpcServices&) = delete;
  ServerIpcServices& operator=(const ServerIpcServices&) = delete;

  ipc::IpcHandlerServices services();
  ipc::PlatformControl& platform() { return platform_; }
  ServerRendezvousControl& rendezvous() { return rendezvous_; }
  ServerHostStatus& host() { return host_; }
  // The server's restart targets (the configuration sync's among them).
  vqz_common::transport::RestartTargets& restart_targets() { return restart_targets_; }
  // The program's TLS memory, which an option change empties (null: none is kept).
  vqz_common::transport::TlsMemory* tls_memory() const { return tls_memory_; }

 private:
  connection::ConnectionRegistries* registries_;
  ServerRendezvousControl rendezvous_;
  ServerHostStatus host_;
  ServerPlatformControl platform_;
  connection::ConnectionSessionRegistry sessions_;
  ServerWindowControl windows_;
  ServerAudioControl audio_;
  ServerRestartTargets restart_targets_;
  vqz_common::transport::TlsMemory* tls_memory_;
};

}  // namespace libquorvane::server
