#include "src/server/start/server_ipc_services.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/nat_test_probe.h"
#include "src/common/startup/startup_helpers.h"
#include "src/internal_relay/host_views/cursor_highlight.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/rendezvous_mediator/latency_test_run.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/server/audio_service/audio_service.h"
#include "src/server/connection/input_rules.h"
#include "src/server/interfaces/host_views.h"
#include "src/server/relay_accept.h"
#include "src/vqzs_http/heartbeat.h"

namespace libquorvane::server {
namespace {

namespace mediator = rendezvous_mediator;

constexpr const char* kTarget = "libquorvane::server";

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

void ServerRendezvousControl::restart_mediator() { mediator_.request_restart(); }

void ServerRendezvousControl::clear_deployment_required() {
  mediator_.set_deployment_required(false);
}

void ServerRendezvousControl::start_rendezvous_server_test() {
  start_detached("rendezvous server test", [&connector = connector_] {
    mediator::test_rendezvous_servers_blocking(connector);
  });
}

void ServerRendezvousControl::start_nat_test() {
  start_detached("NAT test", [&nat_test = nat_test_] { nat_test.test_nat_blocking(); });
}

bool ServerRendezvousControl::sync_config_snapshot() { return api_sync_.snapshot(); }

std::int64_t ServerRendezvousControl::latest_online_time() { return online_times_.latest(); }

std::optional<std::string> ServerRendezvousControl::internal_protocol_item(std::string_view name) {
  internal_relay::ProtocolRenderer* renderer = protocol_.load();
  if (!renderer) return std::nullopt;
  return internal_relay::protocol_ipc_answer(*renderer, name);
}

std::string ServerHostStatus::host_status_json() {
  return status_json_ ? status_json_() : std::string();
}

std::string ServerHostStatus::connection_error_text() {
  return connection_error_text_ ? connection_error_text_() : std::string();
}

void end_server_process(int code) { base::end_process_now(code); }

void ServerPlatformControl::exit_process(int code) { end_server_process(code); }

void ServerPlatformControl::spawn_no_server_process() {
  // The process ends right after; the child is left to itself.
  (void)common::spawn_self_process({"--no-server"});
}

void ServerPlatformControl::privacy_mode_impl_lookup(const std::string& key) {
  privacy_mode::process_privacy_mode().switch_privacy_mode_impl(key);
}

void ServerPlatformControl::turn_off_privacy_mode() {
  // Nobody waits for the outcome.
  (void)privacy_mode::process_privacy_mode().turn_off_privacy_mode(
      0, ipc::PrivacyModeState{ipc::privacy::OffByPeer{}});
}

bool ServerPlatformControl::rdp_session_present() {
  return sides_.portal_session_held && sides_.portal_session_held();
}

void ServerPlatformControl::reset_wayland_capture() {
  if (sides_.release_portal_state) sides_.release_portal_state();
}

void ServerPlatformControl::fix_key_down_timeout_at_exit() {
  // The connections' held modifiers are queued for release first: once the input service's
  // exit flag is set it applies nothing more.
  connection::release_all_held_keys(*held_keys_);
  if (sides_.fix_key_down_timeout_at_exit) sides_.fix_key_down_timeout_at_exit();
}

void ServerWindowControl::quit_main_loop() {
  if (quit_main_loop_) quit_main_loop_();
}

void ServerWindowControl::start_cursor_highlight(bool on) {
  internal_relay::start_cursor_highlight(on);
}

void ServerRestartTargets::restart_mediator() { mediator_.request_restart(); }
void ServerRestartTargets::restart_audio() { audio_.restart_audio_service(); }
void ServerRestartTargets::switch_voice_call_input(const std::string& input) {
  audio_.switch_audio_input(input, true);
}

std::optional<std::string> ServerAudioControl::voice_call_input() {
  return record_.voice_call_input();
}

void ServerAudioControl::switch_audio_input(const std::string& input, bool restart) {
  record_.switch_audio_input(input, restart);
}

void ServerAudioControl::restart_audio_service() { record_.request_restart(); }

ServerIpcServices::ServerIpcServices(
    connection::ConnectionRegistries& registries,
    std::shared_ptr<interfaces::SessionRegistry> sessions, ServerPlatformSides sides,
    std::shared_ptr<interfaces::HostViews> views, const vqzs_http::ApiSync& api_sync,
    const rendezvous_mediator::OnlineTimes& online_times,
    rendezvous_mediator::MediatorState& mediator, audio_service::AudioInputRecord& audio_input,
    ServerRendezvousRecords rendezvous_records, terminal_service::TerminalHost* terminals,
    vqz_common::transport::TlsMemory* tls_memory)
    : registries_(&registries),
      rendezvous_(api_sync, online_times, mediator, rendezvous_records.connector,
                  rendezvous_records.nat_test),
      // Copied: the window control takes its part below.
      platform_(sides, registries.held_keys),
      sessions_(registries, std::move(sessions), terminals),
      windows_(std::move(views), sides.quit_main_loop),
      audio_(audio_input),
      restart_targets_(mediator, audio_),
      tls_memory_(tls_memory) {}

ipc::IpcHandlerServices ServerIpcServices::services() {
  return ipc::IpcHandlerServices{.sessions = sessions_,
                                 .audio = audio_,
                                 .rendezvous = rendezvous_,
                                 .host = host_,
                                 .platform = platform_,
                                 .windows = windows_,
                                 .activity = registries_->activity,
                                 .tls_memory = tls_memory_};
}

}  // namespace libquorvane::server
