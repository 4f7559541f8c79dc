#pragma once

// Test support: the lists of the host views as a test sets them; every snapshot is a copy, as the
// real lists hand out, and a touch raises the marker as the activity log's does.

#include <vector>

#include "src/internal_relay/host_views/protocol_model.h"

namespace libquorvane::internal_relay {

class FakeProtocolSource final : public ProtocolSource {
 public:
  std::vector<TerminalViewRow> terminal_view_rows() override { return terminals; }
  std::vector<FileTransferView> file_transfer_view_rows() override { return transfers; }
  std::vector<ProcessViewRow> process_view_rows() override { return processes; }
  std::vector<ActivityEntry> activity_entries() override { return entries; }
  std::vector<SessionRecord> session_records() override { return sessions; }
  std::vector<AgentTitle> agent_titles() override { return titles; }
  void activity_log_touch(ActivityChangeKind kind) override {
    ++marker.counter;
    marker.kind = kind;
  }
  ChangeMarker change_marker() override { return marker; }
  ProtocolRevisions revisions() override { return revision; }

  std::vector<TerminalViewRow> terminals;
  std::vector<FileTransferView> transfers;
  std::vector<ProcessViewRow> processes;
  std::vector<ActivityEntry> entries;
  std::vector<SessionRecord> sessions;
  std::vector<AgentTitle> titles;
  ChangeMarker marker;
  ProtocolRevisions revision{};
};

}  // namespace libquorvane::internal_relay
