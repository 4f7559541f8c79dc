#include "src/internal_relay/host_views/host_protocol.h"

#include "src/internal_relay/host_views/terminal_command_view.h"

namespace libquorvane::internal_relay {

std::vector<TerminalViewRow> HostProtocolSource::terminal_view_rows() {
  if (!terminals_) return {};
  return internal_relay::terminal_view_rows(*terminals_);
}

std::vector<FileTransferView> HostProtocolSource::file_transfer_view_rows() {
  return records_->transfers.file_transfer_view_rows();
}

std::vector<ProcessViewRow> HostProtocolSource::process_view_rows() {
  return records_->processes.process_view_rows();
}

std::vector<ActivityEntry> HostProtocolSource::activity_entries() {
  return records_->activity.entries();
}

std::vector<SessionRecord> HostProtocolSource::session_records() {
  return records_->activity.sessions();
}

std::vector<AgentTitle> HostProtocolSource::agent_titles() {
  return records_->activity.agent_titles();
}

void HostProtocolSource::activity_log_touch(ActivityChangeKind kind) {
  records_->signals.touch(kind);
}

// The connections' input still on its way into the log is a change already.
ChangeMarker HostProtocolSource::change_marker() {
  records_->activity.flush();
  return records_->signals.marker();
}

ProtocolRevisions HostProtocolSource::revisions() {
  records_->activity.flush();
  const Revisions& r = records_->signals.revisions();
  // The terminals' output is counted by the terminal host, which feeds their views.
  const std::uint64_t terminal =
      terminals_ ? terminals_->view_version.load() : r.terminal_output.load();
  return {terminal, r.file_transfers.load(), r.processes.load(), r.activity.load(),
          r.sessions.load()};
}

}  // namespace libquorvane::internal_relay
