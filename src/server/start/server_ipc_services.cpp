#include "src/server/start/server_ipc_services.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>
#include <utility>

#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/nat_test_probe.h"
#include "src/rendezvous_mediator/latency_test_run.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/server/address_text.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/capture_wiring.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/connection/input_rules.h"
#include "src/server/connection/server_activity.h"
#include "src/server/input_service_program.h"
#include "src/server/interfaces/host_views.h"
#include "src/server/relay_accept.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server {
namespace {

namespace mediator = rendezvous_mediator;

constexpr const char* kTarget = "libquorvane::server";

std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A thread asked for over the IPC: when none can be started the request is dropped with an
// error line, and the server goes on.
template <class Body>
void start_detached(const char* what, Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "failed to spawn thread for the {}: {}", what, e.what());
  }
}

}  // namespace

void ServerRendezvousControl::restart_mediator() { mediator::restart_rendezvous_mediator(); }

void ServerRendezvousControl::clear_deployment_required() {
  mediator::set_deployment_required(false);
}

void ServerRendezvousControl::start_rendezvous_server_test() {
  start_detached("rendezvous server test", [] { mediator::test_rendezvous_servers_blocking(); });
}

void ServerRendezvousControl::start_nat_test() {
  start_detached("NAT test", [] { common::test_nat_blocking(); });
}

bool ServerRendezvousControl::sync_config_snapshot() { return api_sync_.snapshot(); }

std::int64_t ServerRendezvousControl::latest_online_time() { return online_times_.latest(); }

std::optional<std::string> ServerHostStatus::id_server_error() {
  return unless_empty(mediator::connection_error());
}

std::optional<std::string> ServerHostStatus::relay_error() {
  return unless_empty(server_state_text());
}

std::string ServerHostStatus::id_server_address() {
  const auto& servers = vqz_common::config::builtin_rendezvous_servers();
  if (servers.empty()) return {};
  return with_default_port(servers.front(), vqz_common::config::kRendezvousPort);
}

std::string ServerHostStatus::relay_server_address() {
  return with_default_port(builtin_relay_endpoint(), kDefaultRelayPort);
}

void end_server_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void ServerPlatformControl::exit_process(int code) { end_server_process(code); }

bool ServerPlatformControl::rdp_session_present() { return portal_session_held(); }

void ServerPlatformControl::reset_wayland_capture() { portal_state_release_task(); }

void ServerPlatformControl::fix_key_down_timeout_at_exit() {
  // The connections' held modifiers are queued for release first: once the input service's
  // exit flag is set it applies nothing more.
  connection::release_all_held_keys();
  process_input_service().fix_key_down_timeout_at_exit();
}

void ServerWindowControl::start_cursor_highlight(bool on) { views_->start_cursor_highlight(on); }

void ServerRestartTargets::restart_mediator() { mediator::restart_rendezvous_mediator(); }

namespace {

// The voice-call input and the capture restarts of the audio service.
class ServerAudioControl final : public ipc::AudioControl {
 public:
  std::optional<std::string> voice_call_input() override {
    return audio_service::get_voice_call_input();
  }
  void switch_audio_input(const std::string& input, bool restart) override {
    audio_service::switch_audio_input(input, restart);
  }
  void restart_audio_service() override { audio_service::request_audio_restart(); }
};

}  // namespace

ipc::IpcHandlerServices server_ipc_services(ServerRendezvousControl& rendezvous) {
  // Never destroyed: the endpoint's thread still asks them while the process exits.
  static auto* const host = new ServerHostStatus;
  static auto* const platform = new ServerPlatformControl;
  static auto* const sessions = new connection::ConnectionSessionRegistry;
  static auto* const windows =
      new ServerWindowControl(std::make_shared<interfaces::ProgramHostViews>());
  static auto* const audio = new ServerAudioControl;
  return ipc::IpcHandlerServices{.sessions = *sessions,
                                 .audio = *audio,
                                 .rendezvous = rendezvous,
                                 .host = *host,
                                 .platform = *platform,
                                 .windows = *windows,
                                 .activity = connection::server_activity()};
}

vqz_common::transport::RestartTargets& server_restart_targets() {
  static auto* const targets = new ServerRestartTargets;
  return *targets;
}

}  // namespace libquorvane::server
