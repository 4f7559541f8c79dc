#pragma once

// The records the protocol is rendered from, as the host views' lists hand them out (their own
// headers define them), the rows the renderer derives, and the one place the renderer reaches
// them: a `ProtocolSource` over the lists of this process.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/internal_relay/host_views/activity_log.h"
#include "src/internal_relay/host_views/file_transfers.h"
#include "src/internal_relay/host_views/process_view.h"
#include "src/internal_relay/terminal_screen/terminal_screen.h"

namespace libquorvane::internal_relay {

// One command a peer typed into a terminal, with what it printed.
struct TerminalCommand {
  std::string location;
  // What was entered, or the placeholder of an input the terminal did not show.
  std::string command_text;
  std::vector<std::string> output_lines;
  // "bash", "zsh", "PowerShell", "Eingabeaufforderung" or empty.
  std::string shell;
  // Leading output lines no longer kept.
  std::uint64_t dropped_lines = 0;
  // Local time of day the input was sent (or the prompt line was written).
  std::optional<ScreenTime> time;
  bool complete = false;
  // None of the output is kept any more.
  bool output_dropped = false;
  bool operator==(const TerminalCommand&) const = default;
};

// One terminal as the protocol shows it.
struct TerminalViewRow {
  std::string opened;
  std::string owner_name;
  // Lines that belong to no command.
  std::vector<std::string> intro_lines;
  std::vector<TerminalCommand> commands;
  // A bare prompt follows the last command.
  bool waiting = false;
  bool operator==(const TerminalViewRow&) const = default;
};

// The display row of one activity entry, oldest first.
struct ActivityViewRow {
  std::string peer_name;
  std::string header;
  std::vector<std::string> lines;
  bool has_error = false;
  bool running = false;
};

// The display row of one session record, oldest first.
struct SessionViewRow {
  std::string peer_name;
  std::string header;
  std::vector<std::string> lines;
  // The record has no end yet.
  bool active = false;
};

// The revision counters in tab order: terminal output, file transfers, commands without a
// terminal, activity entries, sessions.
using ProtocolRevisions = std::array<std::uint64_t, 5>;

// The lists of this process, each copied under its own lock (never two at once).
class ProtocolSource {
 public:
  virtual ~ProtocolSource() = default;
  virtual std::vector<TerminalViewRow> terminal_view_rows() = 0;
  virtual std::vector<FileTransferView> file_transfer_view_rows() = 0;
  virtual std::vector<ProcessViewRow> process_view_rows() = 0;
  virtual std::vector<ActivityEntry> activity_entries() = 0;
  virtual std::vector<SessionRecord> session_records() = 0;
  // The agents' login titles, in the order they first logged in.
  virtual std::vector<AgentTitle> agent_titles() = 0;
  virtual void activity_log_touch(ActivityChangeKind kind) = 0;
  virtual ChangeMarker change_marker() = 0;
  virtual ProtocolRevisions revisions() = 0;
};

}  // namespace libquorvane::internal_relay
