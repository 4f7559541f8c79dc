#include "src/main/server_interfaces_wiring.h"

#include <memory>

#include "src/internal_relay/host_views/host_views.h"
#include "src/internal_relay/remote_quit.h"
#include "src/internal_relay/ui_automation/executor.h"
#include "src/internal_relay/ui_automation/request_road.h"
#include "src/main/whiteboard_wiring.h"

namespace quorvane {
namespace {

// The window automation's entries go into the host views' activity log.
class HostViewsAutomationLog final : public libquorvane::server::interfaces::AutomationActivityLog {
 public:
  explicit HostViewsAutomationLog(
      std::shared_ptr<libquorvane::internal_relay::HostViewRecords> records)
      : records_(std::move(records)) {}
  std::uint64_t log_command(std::int32_t conn_id, std::string action) override {
    return records_->activity.automation_log_command(conn_id, std::move(action));
  }
  std::uint64_t log_action(std::int32_t conn_id, std::string window_title, std::string element,
                           std::string action) override {
    return records_->activity.automation_log_action(conn_id, window_title, std::move(element),
                                                    std::move(action));
  }
  std::uint64_t log_finished_action(std::int32_t conn_id, std::string window_title,
                                    std::string element, std::string action,
                                    std::optional<std::string> error) override {
    const std::uint64_t sequence =
        log_action(conn_id, std::move(window_title), std::move(element), std::move(action));
    complete_entry(sequence, std::move(error));
    return sequence;
  }
  void complete_entry(std::uint64_t sequence, std::optional<std::string> error) override {
    records_->activity.complete_activity_entry(sequence, std::move(error));
  }

 private:
  std::shared_ptr<libquorvane::internal_relay::HostViewRecords> records_;
};

}  // namespace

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
  neighbours.automation_activity = std::make_shared<HostViewsAutomationLog>(records);
  libquorvane::internal_relay::ui_automation::RoadOptions automation_options;
  automation_options.make_executor =
      libquorvane::internal_relay::ui_automation::make_automation_executor;
  neighbours.automation =
      std::make_shared<libquorvane::internal_relay::ui_automation::AutomationRoad>(
          std::move(automation_options));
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
