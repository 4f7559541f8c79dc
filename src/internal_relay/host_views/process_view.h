#pragma once

// The local user's list of the commands peers ran without a terminal (at most 500, the oldest
// dropped first, also while it runs), with its ready-to-show German rows.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/clock.h"
#include "src/internal_relay/host_views/activity_log.h"

namespace libquorvane::internal_relay {

inline constexpr std::size_t kProcessViewLimit = 500;
// Characters of a command line or working directory the view keeps.
inline constexpr std::size_t kProcessTextLimit = 500;

enum class ProcessViewState { kNotStarted, kFinished, kRunning };

struct ProcessViewEntry {
  std::uint64_t id = 0;
  ProcessViewState state = ProcessViewState::kRunning;
  std::string peer_name;
  std::string command;
  std::string working_dir;
  std::chrono::system_clock::time_point local_time{};
  std::uint64_t duration_ms = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> output_totals;
  std::optional<std::string> error;
  bool has_exit_code = false;
  std::int32_t exit_code = 0;
};

// How a run ended, for its entry.
struct ProcessViewResult {
  ProcessViewState state = ProcessViewState::kFinished;
  std::uint64_t duration_ms = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> output_totals;
  std::optional<std::string> error;
  bool has_exit_code = false;
  std::int32_t exit_code = 0;
};

struct ProcessViewRow {
  std::string peer_name;
  std::string header;
  std::string command;
  std::vector<std::string> lines;
  bool failed = false;
  bool running = false;
};

class ProcessView {
 public:
  explicit ProcessView(ChangeSignals& signals, const base::Clock& clock = base::system_clock());

  std::uint64_t add_process_view_entry(std::string peer_name, std::string_view command,
                                       std::string_view working_dir);
  // Nothing changes once the entry has left the list.
  void complete_process_view_entry(std::uint64_t id, ProcessViewResult result);
  std::vector<ProcessViewRow> process_view_rows() const;
  std::vector<ProcessViewEntry> entries() const;

 private:
  ChangeSignals& signals_;
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<ProcessViewEntry> entries_;
  std::uint64_t next_process_id_ = 1;
};

// "1.234.567": decimal digits grouped by three with points.
std::string format_thousands(std::uint64_t value);
// "3,4 s", "1 min 1 s", "1 h 2 min 3 s" of a run's milliseconds.
std::string format_run_duration(std::uint64_t ms);
// Control characters (C0, DEL and C1) become spaces; the text is cut after `limit` characters.
// Bytes that are not UTF-8 become U+FFFD.
std::string clean_display_text(std::string_view text, std::size_t limit);

}  // namespace libquorvane::internal_relay
