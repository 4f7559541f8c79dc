#pragma once

// The local user's list of the file transfers the connections run (at most 200, the oldest
// dropped first): progress, speed and end of each, with its ready-to-show German rows.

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
#include "src/server/interfaces/file_jobs.h"

namespace libquorvane::internal_relay {

inline constexpr std::size_t kFileTransferLimit = 200;

struct FileTransferOutcome {
  enum class Kind { kCompleted, kCancelled, kDisconnected, kFailed } kind = Kind::kCompleted;
  std::string error;
};

struct FileTransferEntry {
  std::uint64_t id = 0;
  std::int32_t connection_id = 0;
  std::int32_t job_id = 0;
  server::interfaces::FileDirection direction = server::interfaces::FileDirection::kFromPeer;
  std::string path;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::uint64_t total_size = 0;
  std::uint64_t file_index = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_in_file = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
  std::chrono::steady_clock::time_point started{};
  std::chrono::system_clock::time_point local_time{};
  std::chrono::steady_clock::time_point ended{};
  std::optional<FileTransferOutcome> outcome;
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

class FileTransferList {
 public:
  FileTransferList(ChangeSignals& signals, const ActivityLog& names,
                   const base::Clock& clock = base::system_clock());

  void begin_file_transfer_entry(std::int32_t conn_id, std::int32_t job_id,
                                 server::interfaces::FileDirection direction, std::string path,
                                 std::vector<std::pair<std::string, std::uint64_t>> files);
  void update_file_transfer_progress(std::int32_t conn_id, std::int32_t job_id,
                                     std::int32_t file_num, std::uint64_t bytes);
  void finish_file_transfer_entry(std::int32_t conn_id, std::int32_t job_id,
                                  FileTransferOutcome outcome);
  // Every active entry of the connection ends `disconnected` at `at`.
  void close_connection(std::int32_t conn_id, std::chrono::steady_clock::time_point at);

  std::vector<FileTransferView> file_transfer_view_rows() const;
  std::vector<FileTransferEntry> entries() const;

 private:
  FileTransferEntry* newest_active_locked(std::int32_t conn_id, std::int32_t job_id);

  ChangeSignals& signals_;
  const ActivityLog& names_;
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<FileTransferEntry> entries_;
  std::uint64_t next_transfer_id_ = 1;
};

// "1,5 MB": the bytes in mebibytes with one decimal, a comma for the point.
std::string format_megabytes(std::uint64_t bytes);
// "12 s", "3 min 4 s", "1 h 2 min" of whole seconds.
std::string format_duration_text(std::uint64_t seconds);

}  // namespace libquorvane::internal_relay
