#include "src/internal_relay/host_views/process_view.h"

#include <fmt/format.h>

#include <algorithm>

#include "libs/base/utf8_text.h"
#include "src/internal_relay/host_views/local_time.h"

namespace libquorvane::internal_relay {

std::string format_thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

std::string format_run_duration(std::uint64_t d) {
  if (d < 60'000) return fmt::format("{},{} s", d / 1000, (d % 1000) / 100);
  const std::uint64_t s = d / 1000;
  if (d < 3'600'000) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min {} s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string clean_display_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < limit; ++count) {
    const base::Utf8Char c = base::utf8_char_at(text, i);
    i += std::max<std::size_t>(c.length, 1);
    const char32_t cp = c.cp;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += ' ';
    } else {
      base::utf8_append(out, cp);
    }
  }
  return out;
}

ProcessView::ProcessView(ChangeSignals& signals, const base::Clock& clock)
    : signals_(signals), clock_(clock) {}

std::uint64_t ProcessView::add_process_view_entry(std::string peer_name, std::string_view command,
                                                  std::string_view working_dir) {
  ProcessViewEntry entry;
  entry.peer_name = std::move(peer_name);
  entry.command = clean_display_text(command, kProcessTextLimit);
  entry.working_dir = clean_display_text(working_dir, kProcessTextLimit);
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kProcessViewLimit) entries_.pop_front();
  entry.id = next_process_id_++;
  entry.local_time = clock_.wall_now();
  const std::uint64_t id = entry.id;
  entries_.push_back(std::move(entry));
  signals_.touch(ActivityChangeKind::kProcess);
  ++signals_.revisions().processes;
  return id;
}

void ProcessView::complete_process_view_entry(std::uint64_t id, ProcessViewResult result) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [id](const ProcessViewEntry& e) { return e.id == id; });
  if (found == entries_.end()) return;
  found->state = result.state;
  found->duration_ms = result.duration_ms;
  found->output_totals = result.output_totals;
  found->error = std::move(result.error);
  found->has_exit_code = result.has_exit_code;
  found->exit_code = result.exit_code;
  ++signals_.revisions().processes;
}

std::vector<ProcessViewEntry> ProcessView::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<ProcessViewRow> ProcessView::process_view_rows() const {
  std::lock_guard lock(mutex_);
  std::vector<ProcessViewRow> rows;
  rows.reserve(entries_.size());
  for (const auto& e : entries_) {
    ProcessViewRow row;
    row.peer_name = e.peer_name;
    row.header = fmt::format("{}   ·   Prozess{}", format_local_time(e.local_time, "%H:%M:%S"),
                             e.peer_name.empty() ? "" : "   ·   " + e.peer_name);
    row.command = e.command;
    if (!e.working_dir.empty()) row.lines.push_back("Arbeitsverzeichnis: " + e.working_dir);
    row.running = e.state == ProcessViewState::kRunning;
    if (row.running) {
      row.lines.push_back("Status: läuft");
    } else {
      if (e.state == ProcessViewState::kFinished) {
        row.lines.push_back(
            fmt::format("Ergebnis: {} nach {}",
                        e.has_exit_code ? fmt::format("Exitcode {}", e.exit_code) : "ohne Exitcode",
                        format_run_duration(e.duration_ms)));
      }
      if (e.output_totals) {
        row.lines.push_back(fmt::format("Ausgabe: {} Bytes Standardausgabe, {} Bytes Fehlerausgabe",
                                        format_thousands(e.output_totals->first),
                                        format_thousands(e.output_totals->second)));
      }
      if (e.error) row.lines.push_back("Fehler: " + *e.error);
      row.failed = e.error.has_value() || (e.state == ProcessViewState::kFinished &&
                                           (!e.has_exit_code || e.exit_code != 0));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace libquorvane::internal_relay
