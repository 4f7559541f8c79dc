#include "src/main/server_interfaces_wiring.h"

#include <memory>

#include "src/internal_relay/host_views/host_views.h"
#include "src/internal_relay/remote_quit.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/main/whiteboard_wiring.h"

namespace quorvane {

libquorvane::server::interfaces::ServerNeighbours wire_server_interfaces(
    libquorvane::clipboard::ClipboardWriter& writer, libquorvane::vqzs_http::ApiSync& api_sync,
    libquorvane::server::audio_service::AudioInputRecord& audio_input,
    std::shared_ptr<libquorvane::server::terminal_service::TerminalHost> terminals,
    libquorvane::ipc::DesktopSessionSource& desktop,
    std::shared_ptr<libquorvane::server::interfaces::RemoteQuit> quit,
    std::shared_ptr<libquorvane::internal_relay::HostProtocol>* protocol) {
  namespace interfaces = libquorvane::server::interfaces;
  interfaces::ServerNeighbours neighbours;
  neighbours.displays = std::make_shared<interfaces::ProgramDisplays>();
  neighbours.video = std::make_shared<interfaces::ProgramVideo>();
  neighbours.input = std::make_shared<interfaces::ProgramInput>();
  // One set of host views per process: the activity log, transfers and commands of every
  // connection.
  auto records =
      std::make_shared<libquorvane::internal_relay::HostViewRecords>(neighbours.agent_activity);
  auto views = std::make_shared<libquorvane::internal_relay::RecordingHostViews>(records);
  if (protocol)
    *protocol = std::make_shared<libquorvane::internal_relay::HostProtocol>(records, terminals);
  neighbours.host_views = views;
  neighbours.file_view = views;
  neighbours.automation =
      std::make_shared<libquorvane::internal_relay::ui_automation::AutomationRoad>();
  neighbours.audio_input = std::make_shared<interfaces::ProgramAudioInput>(audio_input);
  neighbours.audio_playback = std::make_shared<interfaces::ProgramAudioPlayback>();
  neighbours.cursor_overlay =
      std::make_shared<libquorvane::whiteboard::client::WhiteboardCursorOverlay>(
          program_whiteboard_client());
  neighbours.privacy_mode = std::make_shared<interfaces::ProgramPrivacyMode>();
  neighbours.api_events = std::make_shared<interfaces::ProgramApiEvents>(api_sync.events());
  neighbours.session_services = std::make_shared<interfaces::ProgramSessionServices>(
      writer, std::move(quit), std::shared_ptr<interfaces::ProcessRunner>(records, &records->runs));
  neighbours.session_teardown = std::make_shared<interfaces::ProgramSessionTeardown>();
  neighbours.terminal_services =
      std::make_shared<interfaces::ProgramTerminalServices>(std::move(terminals));
  neighbours.logon_host =
      std::make_shared<interfaces::ProgramLogonHost>(neighbours.agent_activity, desktop, views);
  return neighbours;
}

std::shared_ptr<libquorvane::server::interfaces::RemoteQuit> program_remote_quit(
    std::shared_ptr<libquorvane::server::connection::ConnectionRegistries> connections,
    std::shared_ptr<libquorvane::server::interfaces::SessionRegistry> sessions) {
  namespace relay = libquorvane::internal_relay;
  return std::make_shared<relay::ProgramRemoteQuit>(relay::program_remote_quit_ports(
      [connections] {
        auto list = connections->authed_conns.lock();
        relay::AuthedCounts counts{.all = list.conns.size()};
        for (const auto& c : list.conns)
          if (!c.agent_connection) ++counts.humans;
        return counts;
      },
      [sessions] {
        if (sessions) sessions->end_all_sessions();
      }));
}

}  // namespace quorvane
