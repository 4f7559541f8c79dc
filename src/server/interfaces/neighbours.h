#pragma once

// The objects of this process that a connection reaches beside the server, each built once by
// the program's wiring and shared by every connection.

#include <memory>

#include "src/server/interfaces/api_events.h"
#include "src/server/interfaces/audio_input.h"
#include "src/server/interfaces/audio_playback.h"
#include "src/server/interfaces/automation.h"
#include "src/server/interfaces/cursor_overlay.h"
#include "src/server/interfaces/displays.h"
#include "src/server/interfaces/file_jobs.h"
#include "src/server/interfaces/host_views.h"
#include "src/server/interfaces/input.h"
#include "src/server/interfaces/logon_host.h"
#include "src/server/interfaces/privacy_mode.h"
#include "src/server/interfaces/session_services.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/interfaces/terminal_services.h"
#include "src/server/interfaces/video.h"

namespace libquorvane::server::interfaces {

struct ServerNeighbours {
  std::shared_ptr<Displays> displays;
  std::shared_ptr<Video> video;
  std::shared_ptr<Input> input;
  std::shared_ptr<HostViews> host_views;
  // The local user's list of the transfers (none: not built).
  std::shared_ptr<FileView> file_view;
  std::shared_ptr<Automation> automation;
  // None while the program keeps no activity log of automation commands.
  std::shared_ptr<AutomationActivityLog> automation_activity;
  std::shared_ptr<AudioInput> audio_input;
  std::shared_ptr<AudioPlayback> audio_playback;
  std::shared_ptr<CursorOverlay> cursor_overlay;
  std::shared_ptr<PrivacyMode> privacy_mode;
  std::shared_ptr<ApiEvents> api_events;
  std::shared_ptr<SessionServices> session_services;
  // The end of every session and the logon share it.
  std::shared_ptr<SessionTeardown> session_teardown;
  // One per process: its session table outlives each connection.
  std::shared_ptr<TerminalServices> terminal_services;
  // Registers the agents' names in `agent_activity`.
  std::shared_ptr<LogonHost> logon_host;
  AgentActivity agent_activity;
};

}  // namespace libquorvane::server::interfaces
