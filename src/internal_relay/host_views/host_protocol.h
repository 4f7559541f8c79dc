#pragma once

// The protocol of this process over its real lists: the host views' records that every
// connection writes and the terminal service's views of the terminals peers opened.

#include <memory>
#include <vector>

#include "libs/base/clock.h"
#include "src/internal_relay/host_views/host_views.h"
#include "src/internal_relay/host_views/protocol_model.h"
#include "src/internal_relay/host_views/protocol_render.h"
#include "src/server/terminal_service/terminal_service.h"

namespace libquorvane::internal_relay {

// Each snapshot is a copy taken under its own list's lock. Without a terminal host the terminal
// tab stays empty.
class HostProtocolSource final : public ProtocolSource {
 public:
  HostProtocolSource(std::shared_ptr<HostViewRecords> records,
                     std::shared_ptr<server::terminal_service::TerminalHost> terminals)
      : records_(std::move(records)), terminals_(std::move(terminals)) {}

  std::vector<TerminalViewRow> terminal_view_rows() override;
  std::vector<FileTransferView> file_transfer_view_rows() override;
  std::vector<ProcessViewRow> process_view_rows() override;
  std::vector<ActivityEntry> activity_entries() override;
  std::vector<SessionRecord> session_records() override;
  std::vector<AgentTitle> agent_titles() override;
  void activity_log_touch(ActivityChangeKind kind) override;
  ChangeMarker change_marker() override;
  ProtocolRevisions revisions() override;

 private:
  std::shared_ptr<HostViewRecords> records_;
  std::shared_ptr<server::terminal_service::TerminalHost> terminals_;
};

// The one renderer of a process, with the agents' colours it hands out; kept for the process's
// life, since the IPC endpoint and a window in this process hold its address.
struct HostProtocol {
  HostProtocol(std::shared_ptr<HostViewRecords> records,
               std::shared_ptr<server::terminal_service::TerminalHost> terminals,
               const base::Clock& clock = base::system_clock())
      : source(std::move(records), std::move(terminals)), renderer(source, agents, clock) {}

  HostProtocolSource source;
  AgentRegistry agents;
  ProtocolRenderer renderer;
};

}  // namespace libquorvane::internal_relay
