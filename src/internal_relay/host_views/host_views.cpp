#include "src/internal_relay/host_views/host_views.h"

#include <variant>

namespace libquorvane::internal_relay {

namespace interfaces = server::interfaces;

void RecordingHostViews::close_file_transfers(std::int32_t conn_id,
                                              std::chrono::steady_clock::time_point ended_at) {
  records_->transfers.close_connection(conn_id, ended_at);
}

// The connection's session record gets its end.
void RecordingHostViews::end_process_run(std::int32_t conn_id,
                                         std::chrono::system_clock::time_point ended_at) {
  records_->activity.end_session(conn_id, ended_at);
}

// This program starts no window view streams, so a connection has none to stop.
void RecordingHostViews::stop_window_views(std::int32_t) {}

// Every connection's actions are kept; a connection without a registered name writes entries
// without one.
bool RecordingHostViews::keeps_activity(std::int32_t, bool) { return true; }

void RecordingHostViews::log_activity(std::int32_t conn_id,
                                      const interfaces::ActivityAction& action) {
  ActivityLog& log = records_->activity;
  if (const auto* mouse = std::get_if<interfaces::MouseAction>(&action.action)) {
    log.log_remote_mouse_action(conn_id, mouse->mask, mouse->x, mouse->y);
  } else if (const auto* key = std::get_if<interfaces::KeyAction>(&action.action)) {
    if (key->event) log.log_remote_keyboard_action(conn_id, *key->event);
  } else if (const auto* capture = std::get_if<interfaces::ScreenCapture>(&action.action)) {
    log.log_screen_capture_action(conn_id, capture->display);
  }
}

std::unique_ptr<interfaces::ActivityWriter> RecordingHostViews::activity_writer(
    std::int32_t conn_id) {
  // The writer keeps the records alive.
  return records_->activity.input_writer(conn_id, records_);
}

void RecordingHostViews::record_agent_logon(const interfaces::AgentLogon& logon) {
  records_->activity.record_logon(logon);
}

void RecordingHostViews::begin_file_transfer_entry(
    std::int32_t conn_id, std::int32_t job_id, interfaces::FileDirection direction,
    const std::string& path, const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  records_->transfers.begin_file_transfer_entry(conn_id, job_id, direction, path, files);
}

void RecordingHostViews::update_file_transfer_progress(std::int32_t conn_id, std::int32_t job_id,
                                                       std::int32_t file_num, std::uint64_t bytes) {
  records_->transfers.update_file_transfer_progress(conn_id, job_id, file_num, bytes);
}

void RecordingHostViews::finish_file_transfer_entry(std::int32_t conn_id, std::int32_t job_id,
                                                    const interfaces::FileEntryEnd& end) {
  using Kind = FileTransferOutcome::Kind;
  FileTransferOutcome outcome;
  switch (end.kind) {
    case interfaces::FileEntryEnd::Kind::kDone:
      outcome.kind = Kind::kCompleted;
      break;
    case interfaces::FileEntryEnd::Kind::kCancelled:
      outcome.kind = Kind::kCancelled;
      break;
    case interfaces::FileEntryEnd::Kind::kError:
      outcome = {Kind::kFailed, end.error};
      break;
  }
  records_->transfers.finish_file_transfer_entry(conn_id, job_id, std::move(outcome));
}

}  // namespace libquorvane::internal_relay
