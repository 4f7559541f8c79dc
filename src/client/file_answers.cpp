/*
 * Applies the peer's answers to the jobs held in the shared FileJobs: downloads in write_jobs,
 * uploads in read_jobs, deletions in delete_jobs. handle_file_response picks a handler by the kind
 * of answer; the handler finds the job by id, applies the answer and then informs the page, the
 * peer or both. Lists, blocks and completions for a paused download are dropped. When a download's
 * list or a digest is refused, fail_job cancels the transfer with the peer and then tells the
 * page.
 */
#include "src/client/file_answers.h"

#include <algorithm>

#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/file_name.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/client/io_loop.h"

namespace libquorvane::client {
namespace {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

constexpr std::string_view kTarget = "libquorvane::client::io_loop";

// The result decides both how separators in a listing are read (on_dir) and which name rules
// check_listing applies.
bool peer_is_windows(const SessionLoop& loop) {
  return loop.session.lc->read(
      [](const SessionLoginConfig& lc) { return base::fs::is_windows_platform(lc.peer_platform); });
}

// A listing from the peer names files that this side may later create or remove: every entry
// must be a plain relative name (no NUL, no "..", not absolute, no empty or "." component).
base::Result<void> check_listing(const SessionLoop& loop,
                                 const std::vector<vqz::FileEntry>& entries) {
  for (const auto& entry : entries) {
    // One bad name refuses the whole list. Leaving out a single entry would shift the later ones,
    // and file numbers are indexes into this list.
    if (auto valid = base::fs::validate_file_name(entry.name); !valid) {
      return base::make_error("invalid file name in remote directory listing: " + entry.name +
                                  " (" + valid.error().message() + ")",
                              base::ErrorKind::kInvalidData);
    }
  }
  return base::fs::check_remote_listing_names(entries, peer_is_windows(loop));
}

// Ownership passes to the caller, so the job is destroyed when the returned pointer goes out of
// scope. Null when no job has the id.
std::unique_ptr<interfaces::TransferJob> take_job(interfaces::TransferJobs& jobs, std::int32_t id) {
  auto it = std::find_if(jobs.begin(), jobs.end(), [id](const auto& j) { return j->id() == id; });
  if (it == jobs.end()) return nullptr;
  auto job = std::move(*it);
  jobs.erase(it);
  return job;
}

// A job the user has not started (registered paused, waiting for its resume) asked the peer for
// nothing: what the peer sends for it is not written, and its done is no success.
bool waiting_job(const interfaces::TransferJob& job, std::string_view what) {
  // file_job_resume clears this flag; from then on the same answers are accepted.
  if (!job.paused) return false;
  LOG_WARN(kTarget, "Ignored a remote {} for job {}, which has not been started", what, job.id());
  return true;
}

// A deletion on this side removes its own files and hears of each removal from itself: an
// outcome from the peer under its id would move it on, or end it as done with files left.
bool local_deletion(FileJobs& jobs, std::int32_t id, std::string_view what) {
  const auto* deletion = delete_job_find(jobs, id);
  // A remote deletion does wait for the peer's outcomes, and an unknown id belongs to no deletion:
  // both let the caller go on.
  if (deletion == nullptr || deletion->is_remote) return false;
  LOG_WARN(kTarget, "Ignored a remote {} for local deletion job {}", what, id);
  return true;
}

// The cancel comes first because it also erases a deletion under this id, so job_status_ui has
// nothing left to move on and simply reports. The -1 says that no single file is meant. A job
// pointer held by the caller is dead afterwards.
asio::awaitable<void> fail_job(SessionLoop& loop, FileJobs& jobs, std::int32_t id,
                               std::string error, FramedStream& peer) {
  co_await io_loop_cancel_job(loop, jobs, id, peer);
  job_status_ui(loop, jobs, id, -1, std::move(error));
}

asio::awaitable<void> send_confirm(FramedStream& peer,
                                   vqz::FileTransferSendConfirmRequest request) {
  vqz::FileAction action;
  action.set_send_confirm(std::move(request));
  vqz::Message message;
  message.set_file_action(std::move(action));
  co_await peer_send(peer, message, "file transfer send confirm");
}

// Adds a slash only where the base does not end in a separator: "/local/dir" and "b" give
// "/local/dir/b", while a base ending in a backslash is used as it is.
std::string joined(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/' || base.back() == '\\') return base + name;
  return base + "/" + name;
}

// A listing may belong to a download, to a deletion or to a plain browse without a job, and is
// tried against them in that order.
asio::awaitable<void> on_dir(SessionLoop& loop, FileJobs& jobs, vqz::FileDirectory dir,
                             FramedStream& peer) {
  const std::int32_t id = dir.id;
  // A Windows peer separates the levels of a tree with backslashes: they are levels here too,
  // before the names are checked and used.
  if (peer_is_windows(loop)) base::fs::download::entry_names_to_slashes(dir.entries);
  // The result is kept rather than acted on here, because what a bad list ends depends on who
  // asked for it.
  auto checked = check_listing(loop, dir.entries);
  if (auto* job = find_job(jobs.write_jobs, id)) {
    if (waiting_job(*job, "file list")) co_return;
    LOG_INFO(kTarget, "job set_files: id {}, path {}, {} entries", id, dir.path,
             dir.entries.size());
    // set_files may refuse too, for instance a second list for the same job; its error then takes
    // the same path as a bad name. The entries are moved away here, so the page is fed from
    // job->files.
    if (checked) checked = job->set_files(std::move(dir.entries));
    if (!checked) {
      LOG_WARN(kTarget, "Rejected unsafe file list from remote peer for job {}", id);
      co_await fail_job(loop, jobs, id, checked.error().message(), peer);
      co_return;
    }
    // Has to follow set_files, since it adds up the sizes of the files listed before the resume
    // position.
    job_recount_finished_size(*job);
    folder_files_ui(loop.session, id, job->files, dir.path, false);
    co_return;
  }
  if (const auto* deletion = delete_job_find(jobs, id); deletion && !deletion->is_remote) {
    // A deletion on this side lists its own folder: a listing from the peer under its id would
    // choose which local files it removes.
    LOG_WARN(kTarget, "Ignored a remote file list for local deletion job {}", id);
    co_return;
  }
  if (!checked) {
    // Neither stored nor shown: the page would build paths from these names.
    LOG_WARN(kTarget, "Rejected unsafe file list from remote peer for job {}", id);
    // Erased before the report: with no_confirm set, job_status_ui would take file number -1 as an
    // outcome and queue the removal of entry 0. For a browse listing there is nothing to erase.
    jobs.delete_jobs.erase(id);
    job_status_ui(loop, jobs, id, -1, checked.error().message());
    co_return;
  }
  if (auto* deletion = delete_job_find(jobs, id)) {
    // Copied, not moved, because the page is given the same entries next. A later listing replaces
    // this one.
    deletion->entries = dir.entries;
  }
  folder_files_ui(loop.session, id, dir.entries, dir.path, false);
}

asio::awaitable<void> on_block(SessionLoop& loop, FileJobs& jobs, vqz::FileTransferBlock block,
                               FramedStream& peer) {
  const std::int32_t id = block.id;
  auto* job = find_job(jobs.write_jobs, id);
  if (!job || waiting_job(*job, "block")) co_return;
  // Read before the await, so that the job pointer is not used once write_block has suspended.
  const bool print = job->is_print();
  auto written = co_await job->write_block(std::move(block));
  if (print) co_return;
  // Comes before the failure is handled, while the job is still listed and can be part of a report
  // that is due.
  job_progress_tick(loop, jobs);
  if (!written) co_await fail_job(loop, jobs, id, written.error().message(), peer);
}

// The job leaves its list before the page is told, and no cancel goes back because the peer itself
// reported the failure. In a remote deletion with no_confirm, job_status_ui moves on to the next
// entry, so one failed removal does not stop the rest.
void on_error(SessionLoop& loop, FileJobs& jobs, const vqz::FileTransferError& error) {
  auto job = take_job(jobs.write_jobs, error.id);
  if (!job) job = take_job(jobs.read_jobs, error.id);
  if (!job && local_deletion(jobs, error.id, "error")) return;
  if (job && job->is_print()) {
    LOG_ERROR(kTarget, "Printer job error: {}", error.error);
    return;
  }
  job_status_ui(loop, jobs, error.id, error.file_num, error.error);
}

void on_done(SessionLoop& loop, FileJobs& jobs, const vqz::FileTransferDone& done) {
  if (const auto* waiting = find_job(jobs.write_jobs, done.id);
      waiting && waiting_job(*waiting, "done")) {
    return;
  }
  auto job = take_job(jobs.write_jobs, done.id);
  // Not a download, so this is an upload, a remote deletion or an id without a job. An upload is
  // reported but stays in read_jobs.
  if (!job) {
    const auto* upload = find_job(jobs.read_jobs, done.id);
    if (upload && waiting_job(*upload, "done")) return;
    if (!upload && local_deletion(jobs, done.id, "done")) return;
    job_status_ui(loop, jobs, done.id, done.file_num, std::nullopt);
    return;
  }
  if (job->is_print()) {
    auto data = job->take_print_data();
    if (!data) {
      LOG_ERROR(kTarget, "Failed to get the printer data: {}", data.error().message());
      LOG_ERROR(kTarget, "Receive print job failed, error {}", data.error().message());
      return;
    }
    LOG_INFO(kTarget, "Receive print job done, data len: {}", data->size());
    return;
  }
  // Runs before the report, so that a failure to finish the file reaches the page as jobError and
  // not as jobDone.
  auto finished = job->finish_file(done.file_num);
  job_status_ui(loop, jobs, done.id, done.file_num,
                finished ? std::nullopt : std::optional<std::string>(finished.error().message()));
}

asio::awaitable<void> on_digest(SessionLoop& loop, FileJobs& jobs, vqz::FileTransferDigest digest,
                                FramedStream& peer) {
  const std::int32_t id = digest.id;
  auto* job = find_job(digest.is_upload ? jobs.read_jobs : jobs.write_jobs, id);
  // The order of the tests counts: null first, then the sign, since the cast would turn -1 into a
  // huge index. With two files, numbers 0 and 1 pass and 2 is dropped. waiting_job comes last
  // because it logs.
  if (!job || job->in_memory() || digest.file_num < 0 ||
      static_cast<std::size_t>(digest.file_num) >= job->files.size() ||
      (!digest.is_upload && waiting_job(*job, "digest"))) {
    co_return;
  }
  interfaces::DigestDecision decision;
  if (digest.is_upload) {
    decision = job->upload_digest(digest);
  } else {
    // Worked out once, at the first download digest. A peer at 1.4.1 gets resume_allowed false,
    // one at 1.4.2 gets true.
    static const std::int64_t resume_gate = peer_version_number("1.4.2");
    const bool resume_allowed = loop.session.lc->read([](const SessionLoginConfig& lc) {
      return lc.version;
    }) >= resume_gate;
    decision = job->download_digest(digest, resume_allowed);
  }
  switch (decision.kind) {
    case interfaces::DigestDecision::Kind::kError:
      co_await fail_job(loop, jobs, id, decision.error, peer);
      co_return;
    case interfaces::DigestDecision::Kind::kConfirm:
      // Must stay ahead of the next line, which moves the request away.
      if (digest.is_upload) co_await job->confirm(decision.confirm);
      co_await send_confirm(peer, std::move(decision.confirm));
      co_return;
    case interfaces::DigestDecision::Kind::kAsk: {
      const auto& name = job->files[static_cast<std::size_t>(digest.file_num)].name;
      // Names the file that would be overwritten: at the peer for an upload, here for a download.
      // Nothing is sent yet; the user's answer comes in through file_job_set_write_override.
      const std::string path = joined(digest.is_upload ? job->remote() : job->order().local, name);
      loop.session.call("overrideFileConfirm",
                        nlohmann::json::array(
                            {id, digest.file_num, path, digest.is_upload, digest.is_identical}));
      co_return;
    }
  }
}

}  // namespace

// The coroutine owns the response, so on_error and on_done can work on references into it, while
// the handlers that may suspend take their part by value.
asio::awaitable<bool> handle_file_response(SessionLoop& loop, FileJobs& jobs,
                                           vqz::FileResponse response, FramedStream& peer) {
  switch (response.union_case()) {
    case vqz::FileResponse::UnionCase::kDir:
      co_await on_dir(loop, jobs, std::move(response.mut_dir()), peer);
      break;
    case vqz::FileResponse::UnionCase::kBlock:
      co_await on_block(loop, jobs, std::move(response.mut_block()), peer);
      break;
    case vqz::FileResponse::UnionCase::kError:
      on_error(loop, jobs, response.error());
      break;
    case vqz::FileResponse::UnionCase::kDone:
      on_done(loop, jobs, response.done());
      break;
    case vqz::FileResponse::UnionCase::kDigest:
      co_await on_digest(loop, jobs, std::move(response.mut_digest()), peer);
      break;
    case vqz::FileResponse::UnionCase::kEmptyDirs:
      jobs.engine->handle_empty_dirs(response.empty_dirs());
      break;
    default:
      break;
  }
  co_return true;
}

asio::awaitable<bool> handle_file_action(SessionLoop& loop, FileJobs& jobs, vqz::FileAction action,
                                         FramedStream& peer) {
  (void)loop;
  (void)peer;
  if (!action.has_send_confirm()) co_return true;
  // Confirmations steer uploads, hence read_jobs alone. One that arrives after its job has ended
  // finds nothing and is dropped.
  auto* job = find_job(jobs.read_jobs, action.send_confirm().id);
  if (!job) co_return true;
  co_await job->confirm(std::move(action.mut_send_confirm()));
  co_return true;
}

}  // namespace libquorvane::client
