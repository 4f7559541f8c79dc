#pragma once

// The host's record of what its peers do to this computer, for the local user's protocol: the
// peers' input, screenshots and automation actions (a bounded ring of entries), the sessions,
// the agents' titles, and the change signalling every host view shares (one change
// marker and five revision counters). Nothing of it reaches a log file or the disk: the texts
// say what kind of input came, never which characters were typed.
//
// The terminals' owner names stay with the terminal services (set_agent_terminal).
//
// Lock order: the peer names' lock alone, before the log's; the log's lock before the marker's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "proto/message.pb.h"
#include "src/server/interfaces/logon_host.h"

namespace libquorvane::internal_relay {

inline constexpr std::size_t kActivityEntryLimit = 500;
inline constexpr std::size_t kSessionRecordLimit = 100;
// Movements, clicks and repeats closer together than this join the previous entry.
inline constexpr std::chrono::milliseconds kMergeWindow{1500};

// What the last change of the host views was.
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

// Raised by one with every change of their list; readers load them without a lock.
struct Revisions {
  std::atomic<std::uint64_t> terminal_output{0};
  std::atomic<std::uint64_t> file_transfers{0};
  std::atomic<std::uint64_t> processes{0};
  std::atomic<std::uint64_t> activity{0};
  std::atomic<std::uint64_t> sessions{0};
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

// The change marker and revisions, shared by the activity log and the lists beside it.
class ChangeSignals {
 public:
  void touch(ActivityChangeKind kind);
  ChangeMarker marker() const;
  Revisions& revisions() { return revisions_; }
  const Revisions& revisions() const { return revisions_; }

 private:
  mutable std::mutex mutex_;
  ChangeMarker marker_;
  Revisions revisions_;
};

class ActivityLog {
 public:
  // `names` is the peer-name registry the connections read (copies share it); `clock` gives
  // both the wall time of the entries and the monotonic time of the merge window.
  ActivityLog(ChangeSignals& signals, server::interfaces::AgentActivity names,
              const base::Clock& clock = base::system_clock());

  // ---- names
  std::string peer_name(std::int32_t conn_id) const { return names_.peer_name(conn_id); }
  std::optional<std::string> agent_title(std::string_view name) const;
  std::vector<AgentTitle> agent_titles() const;

  // ---- the peers' actions
  void log_remote_mouse_action(std::int32_t conn_id, std::int32_t mask, std::int32_t x,
                               std::int32_t y);
  void log_remote_keyboard_action(std::int32_t conn_id, const vqz::KeyEvent& event);
  void log_screen_capture_action(std::int32_t conn_id, std::int32_t display);
  // Automation: logged running before the action runs, completed when it ends.
  std::uint64_t automation_log_command(std::int32_t conn_id, std::string action);
  std::uint64_t automation_log_action(std::int32_t conn_id, std::string_view window_title,
                                      std::string element, std::string action);
  void complete_activity_entry(std::uint64_t sequence, std::optional<std::string> error);

  // ---- sessions
  // A login: the peer's name (when not empty) and agent title are registered, then the session
  // record is appended.
  void record_logon(const server::interfaces::AgentLogon& logon);
  // The oldest record of the connection without an end gets `at`.
  void end_session(std::int32_t conn_id, std::chrono::system_clock::time_point at);

  // ---- readers: copies taken under the lock
  std::vector<ActivityEntry> entries() const;
  std::vector<SessionRecord> sessions() const;

 private:
  // The caller holds mutex_.
  std::uint64_t push_locked(std::int32_t conn_id, std::string peer_name, std::string source,
                            std::string element, std::string action, bool running);
  void repeat_or_push_locked(std::int32_t conn_id, std::string peer_name, std::string_view source,
                             std::string_view action);
  // The newest entry, when it belongs to the connection and was seen within the merge window.
  ActivityEntry* recent_locked(std::int32_t conn_id, std::string_view source,
                               std::chrono::steady_clock::time_point now);

  ChangeSignals& signals_;
  server::interfaces::AgentActivity names_;
  const base::Clock& clock_;

  mutable std::mutex mutex_;
  std::deque<ActivityEntry> entries_;
  std::deque<SessionRecord> sessions_;
  std::vector<AgentTitle> agents_;
  std::uint64_t next_sequence_ = 1;
};

// The text of a `ControlKey` wire value: its schema name, "Unknown" outside the enumeration.
std::string control_key_name(std::int32_t value);

}  // namespace libquorvane::internal_relay
