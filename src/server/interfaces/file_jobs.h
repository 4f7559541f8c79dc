#pragma once

// What a connection needs of file transfer: the read jobs that send files to the peer, the
// recursive listing of a folder, whether this process runs as root, the file-count limit, and
// the host's file view (the local user's list of the transfers of each connection).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace libquorvane::server::interfaces {

enum class ReadJobType { kGeneric, kPrinter };

// Where a read job's bytes come from: a local path, or bytes held in memory (a print job).
using ReadSource = std::variant<std::string, std::vector<std::uint8_t>>;

// What creates a read job, in the order the transfer jobs take it.
struct ReadJobOrder {
  std::int32_t id = 0;
  ReadJobType type = ReadJobType::kGeneric;
  std::string remote_path;
  ReadSource source;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  bool overwrite_detection = false;
  // The files of a path source, when its listing (list_recursive) was done already: the path is
  // not walked again.
  std::optional<std::vector<vqz::FileEntry>> listed;
};

// One transfer in which this computer sends files to the peer.
class ReadJob {
 public:
  virtual ~ReadJob() = default;
  virtual std::int32_t id() const = 0;
  virtual ReadJobType type() const = 0;
  virtual const std::vector<vqz::FileEntry>& files() const = 0;
  // The peer's answer for one file: skip it, or resume it from a block.
  virtual void confirm(const vqz::FileTransferSendConfirmRequest& request) = 0;
  // The job's status record (JSON text) with the done and cancel flags and the error text.
  virtual std::string status_json(bool done, bool cancel, std::string_view error) const = 0;
};

using ReadJobs = std::vector<std::unique_ptr<ReadJob>>;

// How a transfer entry of the file view ended.
struct FileEntryEnd {
  enum class Kind { kDone, kCancelled, kError } kind = Kind::kDone;
  std::string error;

  static FileEntryEnd done() { return {Kind::kDone, {}}; }
  static FileEntryEnd cancelled() { return {Kind::kCancelled, {}}; }
  static FileEntryEnd failed(std::string text) { return {Kind::kError, std::move(text)}; }
  bool operator==(const FileEntryEnd&) const = default;
};

// One step of every read job of a connection.
struct ReadJobsStep {
  struct Progress {
    std::int32_t id = 0;
    std::int32_t file_num = 0;
    std::uint64_t bytes = 0;
  };
  // Blocks, digests and the done and error responses, in the order they go to the peer.
  std::vector<vqz::Message> to_peer;
  std::vector<Progress> progress;
  // The jobs that ended in this step (already taken out of the list) and how.
  std::vector<std::pair<std::int32_t, FileEntryEnd>> finished;
  // The transfer log the step produced (JSON text), if any.
  std::optional<std::string> transfer_log;
};

class FileJobs {
 public:
  virtual ~FileJobs() = default;
  virtual base::Result<std::unique_ptr<ReadJob>> new_read(ReadJobOrder order) = 0;
  // Reads the next block of each job; finished jobs leave `jobs`. Runs on the connection's task.
  virtual base::Result<ReadJobsStep> step_read_jobs(ReadJobs& jobs) = 0;
  // The status records of the jobs as one JSON text.
  virtual std::string jobs_json(const ReadJobs& jobs) = 0;
  // Every file below `path` (names relative to it). The walk stops once it holds more than
  // `stop_after` files (the caller refuses such a listing anyway), and fails at once when `stop`
  // is set (the connection has gone; may be null). Blocking; any thread.
  virtual base::Result<std::vector<vqz::FileEntry>> list_recursive(
      const std::string& path, bool include_hidden, std::size_t stop_after,
      const std::atomic<bool>* stop) = 0;
  // This process runs as root: it must not read files for the peer itself.
  virtual bool runs_as_root() = 0;
  // The largest number of files one transfer or listing may hold.
  virtual std::size_t file_count_limit() = 0;
};

enum class FileDirection { kToPeer, kFromPeer };

// The local user's list of the file transfers of each connection.
class FileView {
 public:
  virtual ~FileView() = default;
  virtual void begin_file_transfer_entry(
      std::int32_t conn_id, std::int32_t job_id, FileDirection direction, const std::string& path,
      const std::vector<std::pair<std::string, std::uint64_t>>& files) = 0;
  virtual void update_file_transfer_progress(std::int32_t conn_id, std::int32_t job_id,
                                             std::int32_t file_num, std::uint64_t bytes) = 0;
  virtual void finish_file_transfer_entry(std::int32_t conn_id, std::int32_t job_id,
                                          const FileEntryEnd& end) = 0;
};

// The program's file jobs are the connection library's transfer engine (engine_file_jobs.h),
// built by the program's wiring over the connection's file-count limit.
// The file view is not built yet: the entries go nowhere (its absence is logged once).
class NotBuiltFileView final : public FileView {
 public:
  void begin_file_transfer_entry(
      std::int32_t conn_id, std::int32_t job_id, FileDirection direction, const std::string& path,
      const std::vector<std::pair<std::string, std::uint64_t>>& files) override;
  void update_file_transfer_progress(std::int32_t conn_id, std::int32_t job_id,
                                     std::int32_t file_num, std::uint64_t bytes) override;
  void finish_file_transfer_entry(std::int32_t conn_id, std::int32_t job_id,
                                  const FileEntryEnd& end) override;
};

}  // namespace libquorvane::server::interfaces
