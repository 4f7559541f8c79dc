#pragma once

// The file jobs of a controlling session: uploads (read jobs), downloads (write jobs) and
// recursive deletions, started, answered, resumed and cancelled from the file-transfer page, with
// their progress and status reports to the page. Everything here runs on the session loop's task.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"
#include "src/client/interfaces/transfer_jobs.h"
#include "src/client/io_loop.h"
#include "src/client/session_data.h"

namespace libquorvane::client {

// A recursive deletion: the listed entries (empty until the listing is known), the folder and the
// separator of the side that holds it.
struct DeleteJob {
  std::vector<vqz::FileEntry> entries;
  std::string path;
  std::string separator = "/";
  bool is_remote = false;
  bool no_confirm = false;
  std::chrono::steady_clock::time_point last_report;
};

struct FileJobs {
  explicit FileJobs(std::shared_ptr<interfaces::TransferEngine> engine_in)
      : engine(std::move(engine_in)) {}

  std::shared_ptr<interfaces::TransferEngine> engine;
  interfaces::TransferJobs read_jobs;
  interfaces::TransferJobs write_jobs;
  std::map<std::int32_t, DeleteJob> delete_jobs;
  // Progress: the transferred count of each job still listed at the last report, and that
  // report's time.
  std::map<std::int32_t, std::uint64_t> reported_transferred;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  // Set when a new read job wants the pump driven at once: the loop then replaces its file-job
  // timer by one of period 1 ms, and clears the mark.
  bool fast_timer_requested = false;
  // The jobs as last stored in the peer's settings (each list's ids and file numbers), and when.
  std::vector<std::pair<std::int32_t, std::int32_t>> saved_reads, saved_writes;
  std::chrono::steady_clock::time_point saved_at;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The record's file jobs; made with `engine` on first use.
FileJobs& file_jobs_of(SessionLoop& loop,
                       const std::shared_ptr<interfaces::TransferEngine>& engine);

// Sends one message to the peer; a failure is logged at debug level with `what`.
boost::asio::awaitable<void> peer_send(vqz_common::transport::FramedStream& peer,
                                       const vqz::Message& message, std::string_view what);

// Folder listing as a page value: {"id", "num_entries", "total_size"} when only counting, else
// {"id", "entries": [{"name", "type", "time", "size"}]} (a folder, type 0, is given as 1).
nlohmann::json folder_files_value(std::int32_t id, const std::vector<vqz::FileEntry>& entries,
                                  bool only_counts);
// "updateFolderFiles" with the listing and its "path".
void folder_files_ui(const Session& session, std::int32_t id,
                     const std::vector<vqz::FileEntry>& entries, std::string_view path,
                     bool only_counts);
// The end of one step of a job: "jobDone" (id, n) or "jobError" (id, error, n); a deletion
// without confirmation queues the removal of its next entry.
void job_status_ui(SessionLoop& loop, FileJobs& jobs, std::int32_t id, std::int32_t file_num,
                   std::optional<std::string> error);

interfaces::TransferJob* find_job(interfaces::TransferJobs& jobs, std::int32_t id);
DeleteJob* delete_job_find(FileJobs& jobs, std::int32_t id);

// For a resumed job past its first file: the finished size is the size of the files before it.
void job_recount_finished_size(interfaces::TransferJob& job);

// Cancels a job on both sides: FileTransferCancel to the peer, then the job leaves the write
// jobs (after its close check), the read jobs and the delete-job table.
boost::asio::awaitable<void> io_loop_cancel_job(SessionLoop& loop, FileJobs& jobs, std::int32_t id,
                                                vqz_common::transport::FramedStream& peer);

// "jobProgress" for every read job and then every write job: speed from the bytes moved since the
// job's last report over `elapsed_ms`.
void update_job_progress(SessionLoop& loop, FileJobs& jobs, std::uint64_t elapsed_ms);
// The same on the record's own clock, when at least 1000 ms passed since the last report (a clock
// reading earlier counts as 0 ms); then the report time is now.
void job_progress_tick(SessionLoop& loop, FileJobs& jobs);

// The read-job pump, for the loop's file-job timer: one step of every upload that is not paused.
boost::asio::awaitable<void> file_jobs_pump(SessionLoop& loop,
                                            vqz_common::transport::FramedStream& peer);
// Whether a new upload asked for the file-job timer to be replaced by one of period 1 ms (the
// request is taken).
bool file_jobs_take_fast_timer(SessionLoop& loop);

// The saved form of an unfinished job: compact JSON with "id", "remote", "to", "show_hidden",
// "file_num" and "is_remote" in this order.
std::string transfer_job_meta(const interfaces::TransferJob& job);
// Stores the unfinished jobs in the peer's settings ("read_jobs", "write_jobs") unless they are
// what the settings hold already.
void save_transfer_jobs(SessionLoop& loop);
// While a session runs: stores the jobs again when one was added or ended, and when a job moved to
// another file (at most once a second for that), so that a controlling side that is killed
// leaves its unfinished jobs for the next session.
void keep_transfer_jobs_saved(SessionLoop& loop);
// Puts the saved jobs on the page: "clearAllJobs", one "addJob" (id, remote, to, file_num,
// show_hidden, is_remote, auto_start) per job, numbered from 1 (read jobs first), then
// "updateTransferList". Jobs are continued at once only after a reconnect.
void restore_transfer_jobs(SessionLoop& loop);

// The file-job items of the session window.
using vqz_common::transport::FramedStream;
boost::asio::awaitable<void> file_job_send_files(SessionLoop& loop, FileJobs& jobs,
                                                 SessionData::SendFiles item, FramedStream& peer);
void file_job_add(SessionLoop& loop, FileJobs& jobs, SessionData::AddJob item);
boost::asio::awaitable<void> file_job_resume(SessionLoop& loop, FileJobs& jobs,
                                             SessionData::ResumeJob item, FramedStream& peer);
boost::asio::awaitable<void> file_job_set_write_override(SessionLoop& loop, FileJobs& jobs,
                                                         SessionData::SetWriteOverride item,
                                                         FramedStream& peer);
boost::asio::awaitable<void> file_job_remove_dir_all(SessionLoop& loop, FileJobs& jobs,
                                                     SessionData::RemoveDirAll item,
                                                     FramedStream& peer);
void file_job_confirm_delete(SessionLoop& loop, FileJobs& jobs,
                             SessionData::ConfirmDeleteFiles item);
boost::asio::awaitable<void> file_job_remove_dir(SessionData::RemoveDir item, FramedStream& peer);
boost::asio::awaitable<void> file_job_remove_file(SessionLoop& loop, FileJobs& jobs,
                                                  SessionData::RemoveFile item, FramedStream& peer);
boost::asio::awaitable<void> file_job_create_dir(SessionLoop& loop, FileJobs& jobs,
                                                 SessionData::CreateDir item, FramedStream& peer);
boost::asio::awaitable<void> file_job_rename(SessionLoop& loop, FileJobs& jobs,
                                             SessionData::RenameFile item, FramedStream& peer);

}  // namespace libquorvane::client
