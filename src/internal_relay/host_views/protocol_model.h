#pragma once

// The records the protocol is rendered from, as the host views' lists hand them out, and the
// one place the renderer reaches them: a `ProtocolSource` over the lists of this process. The
// lists' own headers take these shapes from here, so the two never drift apart.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/internal_relay/terminal_screen/terminal_screen.h"

namespace libquorvane::internal_relay {

// What the last change of the host views was; the values are the protocol's tab indexes.
enum class ActivityChangeKind : std::uint64_t {
  kTerminalOutput = 0,
  kFileTransfer = 1,
  kProcess = 2,
  kActivity = 3,
  kSession = 4,
};

struct ChangeMarker {
  std::uint64_t counter = 0;
  ActivityChangeKind kind = ActivityChangeKind::kTerminalOutput;
};

struct ActivityEntry {
  std::uint64_t sequence = 0;
  std::chrono::system_clock::time_point local_time{};
  std::chrono::steady_clock::time_point last_seen{};
  std::string peer_name;
  std::string source;
  std::string element;
  std::string action;
  std::optional<std::string> error;
  std::uint32_t repeat_count = 1;
  bool running = false;
  // Entries merge only within one connection, so two peers that share a name never do.
  std::int32_t connection_id = 0;
};

struct SessionRecord {
  std::string peer_name;
  std::string kind;
  std::string peer_label;
  std::chrono::system_clock::time_point started{};
  std::optional<std::chrono::system_clock::time_point> ended;
  std::int32_t connection_id = 0;
};

// (display name, title) of an agent, in the order agents first logged in.
struct AgentTitle {
  std::string name;
  std::string title;
};

struct FileTransferView {
  bool active = false;
  std::uint64_t percent = 0;
  std::string peer_name;
  std::string heading;
  std::string location;
  std::vector<std::string> lines;
  std::string status;
  // 0 running, 1 completed, 2 cancelled, disconnected or failed.
  std::uint8_t status_kind = 0;
};

struct ProcessViewRow {
  std::string peer_name;
  std::string header;
  std::string command;
  std::vector<std::string> lines;
  bool failed = false;
  bool running = false;
};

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
