#pragma once

// The record of one file transfer in one direction, and the operations on it that do not depend
// on the direction: constructors, directory listings, the local target of an entry, finishing and
// cleaning up a received file's companions (target + ".download", target + ".digest"), the JSON
// form of a job and the status text logged when a job ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace base::fs {

// ---- Log hook -------------------------------------------------------------------------------
// libs/base has no log of its own: the program installs one hook that receives every line of the
// transfer code (target "base::fs"). Without a hook the lines are dropped.
enum class LogLevel { kDebug, kInfo, kWarn, kError };
using LogHook = void (*)(LogLevel level, std::string_view target, std::string_view text);
void set_log_hook(LogHook hook);
inline constexpr std::string_view kLogTarget = "base::fs";
void log_line(LogLevel level, std::string_view text);

// ---- Record ---------------------------------------------------------------------------------
enum class TransferJobType : std::int32_t { Generic = 0, Printer = 1 };

// The local end of a job: a path (a folder, or one file) or bytes held in memory (print data).
struct LocalPath {
  std::string path;
  bool operator==(const LocalPath&) const = default;
};
struct Bytes {
  std::vector<std::uint8_t> data;
  // Read position kept when the buffer moves into an in-memory stream and back.
  std::size_t cursor = 0;
  bool operator==(const Bytes&) const = default;
};
using DataSource = std::variant<LocalPath, Bytes>;

// "File: <path>" (invalid UTF-8 replaced) or "Bytes".
std::string data_source_debug_text(const DataSource& source);
// The path as text with invalid UTF-8 replaced; empty for bytes.
std::string data_source_path_text(const DataSource& source);

// What lets a download of the controlling side replace or resume an existing destination file.
struct NotDownload {
  bool operator==(const NotDownload&) const = default;
};
struct Unconfirmed {
  bool operator==(const Unconfirmed&) const = default;
};
struct Confirmed {
  std::int32_t file_num = 0;
  std::uint32_t offset_blk = 0;  // bytes
  bool operator==(const Confirmed&) const = default;
};
using DownloadConfirmation = std::variant<NotDownload, Unconfirmed, Confirmed>;

// The largest print job held in memory, whatever its announced size.
inline constexpr std::uint64_t kPrinterMemoryCap = 256ull * 1024 * 1024;

// The open data of a job's current file: a file descriptor (owned), or an in-memory buffer with a
// cursor (print data). Move-only.
// The system call that writes (the system's `write` unless a caller hands another).
using WriteCall = long (*)(int fd, const void* data, std::size_t size);
// Writes all of `data` to `fd`, going on after short writes and interruptions; a call that
// accepts no bytes fails ("failed to write whole buffer") instead of being repeated for ever.
Result<void> write_fd_all(int fd, std::span<const std::uint8_t> data,
                          WriteCall write_call = nullptr);

class JobStream {
 public:
  static JobStream file(int fd);
  static JobStream memory(Bytes bytes);
  JobStream(JobStream&& other) noexcept;
  JobStream& operator=(JobStream&& other) noexcept;
  JobStream(const JobStream&) = delete;
  JobStream& operator=(const JobStream&) = delete;
  ~JobStream();

  bool is_memory() const { return fd_ < 0; }
  int fd() const { return fd_; }
  // Reads up to out.size() bytes at the current position; 0 at the end.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Writes all of `data` at the current position. An in-memory stream stops at `memory_limit`
  // bytes in total: writing beyond it fails and keeps nothing of that write.
  Result<void> write_all(std::span<const std::uint8_t> data);
  // The in-memory buffer (empty for a file stream).
  Bytes& memory_bytes() { return bytes_; }
  const Bytes& memory_bytes() const { return bytes_; }
  void set_memory_limit(std::uint64_t limit) { memory_limit_ = limit; }

 private:
  JobStream() = default;
  void close_fd();
  int fd_ = -1;
  Bytes bytes_;
  std::uint64_t memory_limit_ = kPrinterMemoryCap;
};

struct TransferJob {
  std::int32_t id = 0;
  TransferJobType type = TransferJobType::Generic;
  std::string remote;
  DataSource data_source;
  bool show_hidden = false;
  bool is_remote = false;
  bool is_last_job = false;
  bool is_resume = false;
  std::int32_t file_num = 0;
  std::int32_t conn_id = 0;
  std::uint64_t total_size = 0;
  std::uint64_t finished_size = 0;
  std::uint64_t transferred = 0;
  bool enable_overwrite_detection = false;
  bool file_confirmed = false;
  bool file_skipped = false;
  bool file_is_waiting = false;
  std::optional<bool> default_overwrite_strategy;  // true: overwrite, false: skip
  // Not in the JSON form:
  std::vector<vqz::FileEntry> files;
  std::optional<JobStream> stream;
  DownloadConfirmation download_confirmation = NotDownload{};
  std::uint64_t digest_size = 0;
  std::uint64_t digest_modified = 0;
  // The first failure of a file of a receiving job that went on to another file (one that could
  // not be opened, written or finished; its staging file stays in place): the job's end reports
  // it instead of success.
  std::optional<Error> unfinished;
  // The last file of a receiving job that failed (it could not be opened, or a block of it could
  // not be written), with its failure: it stays in its staging file, never finished, and its
  // later blocks are refused, since they would leave a gap in it.
  std::optional<std::pair<std::int32_t, Error>> failed_file;

  // The local path of a `LocalPath` source (nullptr for bytes).
  const std::string* local_path() const;
  // `file_num` indexes `files`.
  bool has_current_file() const {
    return file_num >= 0 && static_cast<std::size_t>(file_num) < files.size();
  }
};

// A read job of a path whose files were listed already (list_files_recursive of that path):
// the path is not walked again. Fails with "Invalid path" as above.
Result<TransferJob> transfer_job_new_read_listed(std::int32_t id, TransferJobType type,
                                                 std::string remote, std::string path,
                                                 std::vector<vqz::FileEntry> files,
                                                 std::int32_t file_num, bool show_hidden,
                                                 bool is_remote, bool enable_overwrite_detection);

// A job that reads local files (or print data) and sends them. A path source must be valid UTF-8
// ("Invalid path"); its files are listed with `list_files_recursive` (errors returned, no job).
Result<TransferJob> transfer_job_new_read(std::int32_t id, TransferJobType type, std::string remote,
                                          DataSource data_source, std::int32_t file_num,
                                          bool show_hidden, bool is_remote,
                                          bool enable_overwrite_detection);

// A job that receives and writes; its file list arrives later. A `Generic` job with `is_remote`
// (a download of the controlling side) starts `Unconfirmed`.
TransferJob transfer_job_new_write(std::int32_t id, TransferJobType type, std::string remote,
                                   DataSource data_source, std::int32_t file_num, bool show_hidden,
                                   bool is_remote, bool enable_overwrite_detection);

// ---- Listings -------------------------------------------------------------------------------
// The entries of one folder in the system's order. Links are not followed for the metadata;
// names that are not UTF-8 are passed over. Times before 1970 are 0.
Result<vqz::FileDirectory> read_dir_listing(const std::string& path, bool include_hidden);

// Every regular file below `path`, depth first, named relative to it; links are neither followed
// nor listed. A regular file gives one entry with the empty name. Else "Not exists".
Result<std::vector<vqz::FileEntry>> list_files_recursive(const std::string& path,
                                                         bool include_hidden);
// Where a walk gives up early. A peer can ask for a listing of a whole disk: the walk holds no
// more than one file past `max_files` (whoever set the bound refuses such a list anyway), and
// ends with "Listing stopped" as soon as `stop` is set (its asker has gone).
struct ListBounds {
  std::size_t max_files = SIZE_MAX;
  const std::atomic<bool>* stop = nullptr;
};
inline constexpr const char* kListingStopped = "Listing stopped";
Result<std::vector<vqz::FileEntry>> list_files_recursive(const std::string& path,
                                                         bool include_hidden, ListBounds bounds);
Result<std::vector<vqz::FileEntry>> list_files_under(const std::string& path,
                                                     const std::string& prefix,
                                                     bool include_hidden);

// ---- Received files -------------------------------------------------------------------------
// A file list the peer sent for a job receiving here: one entry with the empty name (the sender's
// path was one file), or entries whose names are non-empty, pass the name check and stay below
// the job's local path (when it has one).
Result<void> check_received_file_list(const TransferJob& job,
                                      const std::vector<vqz::FileEntry>& entries);

// Installs a received file list in `job` after check_received_file_list: a list already
// accepted for a download of the controlling side is never replaced ("cannot replace an accepted
// download file list"). The job's total size becomes the sum of the entries' sizes. A refused list
// leaves the job as it was.
Result<void> install_received_file_list(TransferJob& job, std::vector<vqz::FileEntry> entries);

// The local path of entry `name`, checked for a non-printer job; logs and gives nothing when the
// name is refused.
std::optional<std::string> transfer_job_target_path(const TransferJob& job, std::string_view name);

// Finishes the current file of a receiving job: the staging file replaces the target, the resume
// record goes, the target gets the entry's modification time. A staging file that cannot replace
// the target (a folder of that name, say) is the file's failure ("Failed to finish file ..."), and
// so is a name the checks refuse by now (a link in its place): the staging file then stays.
Result<void> transfer_job_finish_file(TransferJob& job);

// The same for a download of the controlling side, refusing to replace an existing target
// without a confirmation of this file at offset 0 ("download overwrite requires confirmation").
// Leaves `stream` to the caller.
Result<void> transfer_job_finish_download(TransferJob& job);

// Deletes the companions of the current file (a cancelled receiving job).
void transfer_job_remove_download_file(TransferJob& job);

// "skipped" when the only file of a one-file job was skipped.
std::optional<std::string> transfer_job_skipped_text(const TransferJob& job);

// The checked destination of entry `index` of a download.
Result<std::string> download_entry_destination(const TransferJob& job, std::size_t index);

// ---- JSON -----------------------------------------------------------------------------------
// The job as a JSON object (keys "id", "type", "remote", "dataSource", "showHidden", "isRemote",
// "isLastJob", "isResume", "fileNum", "connId", "totalSize", "finishedSize", "transferred",
// "enableOverwriteDetection", "fileConfirmed", "fileSkipped", "fileIsWaiting",
// "defaultOverwriteStrategy").
Result<nlohmann::json> write_transfer_job_json(const TransferJob& job);

// The jobs' JSON values as one array, in list order; a job whose value cannot be written is null
// in its place ("" when the array cannot be written).
std::string serialize_transfer_jobs(const std::vector<TransferJob>& jobs);

// The job's JSON with "done", "cancel" and "error", written compact with sorted keys.
std::string job_status_json(const TransferJob& job, bool done, bool cancel, std::string_view error);

// Removes every folder below `path` (and `path` itself) that holds no file anywhere below it,
// and every link in them.
Result<void> remove_empty_dirs(const std::string& path);

}  // namespace base::fs
