#include "src/internal_relay/host_views/file_transfers.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "src/internal_relay/host_views/local_time.h"

namespace libquorvane::internal_relay {

namespace {

using server::interfaces::FileDirection;
using std::chrono::steady_clock;

constexpr std::chrono::seconds kSpeedWindow{3};

// Sizes come from the peer: their sums stop at the largest value rather than wrap.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t bytes_done(const FileTransferEntry& entry) {
  return std::min(entry.total_size, saturating_sum(entry.bytes_before, entry.bytes_in_file));
}

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
  if (to <= from) return 0.0;
  return std::chrono::duration<double>(to - from).count();
}

std::uint64_t whole_seconds(steady_clock::time_point from, steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Products of byte counts and small factors fit in 128 bits (a GNU extension both compilers have).
__extension__ typedef unsigned __int128 Wide;

std::string percent_text(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return "100 %";
  return fmt::format("{} %", static_cast<Wide>(done) * 100 / total);
}

std::uint64_t to_u64(double value) {
  if (!(value > 0)) return 0;
  if (value >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::string format_megabytes(std::uint64_t bytes) {
  // Tenths of a mebibyte, rounded half up as a one-decimal print would.
  const Wide tenths = (static_cast<Wide>(bytes) * 10 + 524288) / 1048576;
  return fmt::format("{},{} MB", static_cast<std::uint64_t>(tenths / 10),
                     static_cast<unsigned>(tenths % 10));
}

std::string format_duration_text(std::uint64_t s) {
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

FileTransferList::FileTransferList(ChangeSignals& signals, const ActivityLog& names,
                                   const base::Clock& clock)
    : signals_(signals), names_(names), clock_(clock) {}

FileTransferEntry* FileTransferList::newest_active_locked(std::int32_t conn_id,
                                                          std::int32_t job_id) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->connection_id == conn_id && it->job_id == job_id && !it->outcome) return &*it;
  }
  return nullptr;
}

void FileTransferList::begin_file_transfer_entry(
    std::int32_t conn_id, std::int32_t job_id, FileDirection direction, std::string path,
    std::vector<std::pair<std::string, std::uint64_t>> files) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const FileTransferEntry& e) {
    return e.connection_id == conn_id && e.job_id == job_id && !e.outcome;
  });
  if (entries_.size() >= kFileTransferLimit) entries_.pop_front();
  FileTransferEntry entry;
  entry.id = next_transfer_id_++;
  entry.connection_id = conn_id;
  entry.job_id = job_id;
  entry.direction = direction;
  entry.path = std::move(path);
  entry.files = std::move(files);
  for (const auto& [name, size] : entry.files)
    entry.total_size = saturating_sum(entry.total_size, size);
  entry.started = clock_.now();
  entry.local_time = clock_.wall_now();
  entry.samples.emplace_back(entry.started, 0);
  entries_.push_back(std::move(entry));
  signals_.touch(ActivityChangeKind::kFileTransfer);
  ++signals_.revisions().file_transfers;
}

void FileTransferList::update_file_transfer_progress(std::int32_t conn_id, std::int32_t job_id,
                                                     std::int32_t file_num, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  FileTransferEntry* entry = newest_active_locked(conn_id, job_id);
  if (!entry) return;
  const std::uint64_t n = file_num < 0 ? 0 : static_cast<std::uint64_t>(file_num);
  if (n != entry->file_index) {
    entry->file_index = n;
    entry->bytes_before = 0;
    const std::size_t before = std::min<std::uint64_t>(n, entry->files.size());
    for (std::size_t i = 0; i < before; ++i) {
      entry->bytes_before = saturating_sum(entry->bytes_before, entry->files[i].second);
    }
    entry->bytes_in_file = 0;
  }
  const std::uint64_t limit =
      n < entry->files.size() ? entry->files[n].second : std::numeric_limits<std::uint64_t>::max();
  entry->bytes_in_file =
      bytes > limit - std::min(limit, entry->bytes_in_file) ? limit : entry->bytes_in_file + bytes;
  const auto now = clock_.now();
  entry->samples.emplace_back(now, bytes_done(*entry));
  while (entry->samples.size() > 2 && now - entry->samples.front().first > kSpeedWindow) {
    entry->samples.pop_front();
  }
  ++signals_.revisions().file_transfers;
}

void FileTransferList::finish_file_transfer_entry(std::int32_t conn_id, std::int32_t job_id,
                                                  FileTransferOutcome outcome) {
  std::lock_guard lock(mutex_);
  FileTransferEntry* entry = newest_active_locked(conn_id, job_id);
  if (!entry) return;
  if (outcome.kind == FileTransferOutcome::Kind::kCompleted &&
      entry->file_index != entry->files.size()) {
    entry->file_index = entry->files.size();
    entry->bytes_before = entry->total_size;
    entry->bytes_in_file = 0;
  }
  entry->ended = clock_.now();
  entry->outcome = std::move(outcome);
  ++signals_.revisions().file_transfers;
}

void FileTransferList::close_connection(std::int32_t conn_id, steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (auto& entry : entries_) {
    if (entry.connection_id != conn_id || entry.outcome) continue;
    entry.ended = at;
    entry.outcome = FileTransferOutcome{FileTransferOutcome::Kind::kDisconnected, {}};
    changed = true;
  }
  if (changed) ++signals_.revisions().file_transfers;
}

std::vector<FileTransferEntry> FileTransferList::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<FileTransferView> FileTransferList::file_transfer_view_rows() const {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  std::vector<FileTransferView> rows;
  rows.reserve(entries_.size());
  for (const auto& entry : entries_) {
    FileTransferView row;
    row.active = !entry.outcome;
    row.peer_name = names_.peer_name(entry.connection_id);
    const bool receive = entry.direction == FileDirection::kFromPeer;
    row.heading = fmt::format("Dateiübertragung {}   ·   {}   ·   {}{}", entry.id,
                              format_local_time(entry.local_time, "%H:%M:%S"),
                              receive ? "Empfang von der Gegenstelle" : "Senden an die Gegenstelle",
                              row.peer_name.empty() ? "" : "   ·   " + row.peer_name);
    row.location = fmt::format(
        "{}: {}", receive ? "Ziel auf diesem Rechner" : "Quelle auf diesem Rechner", entry.path);
    const std::uint64_t done = bytes_done(entry);
    const std::uint64_t files_done = std::min<std::uint64_t>(entry.file_index, entry.files.size());
    const std::string percent = percent_text(done, entry.total_size);
    if (row.active) {
      row.percent =
          entry.total_size == 0
              ? 100
              : static_cast<std::uint64_t>(static_cast<Wide>(done) * 100 / entry.total_size);
      double speed = 0;
      for (const auto& [at, sample_bytes] : entry.samples) {
        const double age = seconds_between(at, now);
        if (now - std::min(now, at) > kSpeedWindow) continue;
        speed = static_cast<double>(done - std::min(done, sample_bytes)) / std::max(age, 0.5);
        break;
      }
      std::string line1 = fmt::format("Dateien: {} von {} fertig", files_done, entry.files.size());
      if (entry.file_index < entry.files.size() && !entry.files[entry.file_index].first.empty()) {
        line1 += "   ·   Aktuelle Datei: " + entry.files[entry.file_index].first;
      }
      row.lines.push_back(std::move(line1));
      row.lines.push_back(fmt::format("Übertragen: {} von {} ({})   ·   Verbleibend: {}",
                                      format_megabytes(done), format_megabytes(entry.total_size),
                                      percent, format_megabytes(entry.total_size - done)));
      const std::string remaining =
          speed >= 1.0 ? "etwa " + format_duration_text(
                                       to_u64(static_cast<double>(entry.total_size - done) / speed))
                       : std::string("unbekannt");
      row.lines.push_back(
          fmt::format("Geschwindigkeit: {}/s   ·   Restzeit: {}   ·   Dauer bisher: {}",
                      format_megabytes(to_u64(speed)), remaining,
                      format_duration_text(whole_seconds(entry.started, now))));
      row.status = "Läuft";
      row.status_kind = 0;
    } else {
      const double duration = seconds_between(entry.started, entry.ended);
      row.lines.push_back(fmt::format("Dateien: {} von {}", files_done, entry.files.size()));
      row.lines.push_back(fmt::format(
          "Übertragen: {} von {} ({}) in {}   ·   Durchschnitt: {}/s", format_megabytes(done),
          format_megabytes(entry.total_size), percent,
          format_duration_text(whole_seconds(entry.started, entry.ended)),
          format_megabytes(to_u64(static_cast<double>(done) / std::max(duration, 0.001)))));
      switch (entry.outcome->kind) {
        case FileTransferOutcome::Kind::kCompleted:
          row.status = "Abgeschlossen";
          row.status_kind = 1;
          break;
        case FileTransferOutcome::Kind::kCancelled:
          row.status = "Abgebrochen";
          row.status_kind = 2;
          break;
        case FileTransferOutcome::Kind::kDisconnected:
          row.status = "Verbindung getrennt";
          row.status_kind = 2;
          break;
        case FileTransferOutcome::Kind::kFailed:
          row.status = "Fehler: " + entry.outcome->error;
          row.status_kind = 2;
          break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace libquorvane::internal_relay
