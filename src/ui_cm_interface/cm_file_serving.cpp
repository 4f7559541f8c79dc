#include "src/ui_cm_interface/cm_file_serving.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "libs/base/fs/download/block_writer.h"
#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/download/digest_check.h"
#include "libs/base/fs/local_ops.h"
#include "libs/base/fs/read_jobs.h"
#include "libs/base/proto/engine.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::ui_cm_interface {
namespace {

namespace asio = boost::asio;
namespace bfs = base::fs;
namespace dl = base::fs::download;
namespace data = ipc::data;

// The reading side's io on a blocking worker: the work runs where it is, blocks are compressed
// with the program's compressor, and nothing goes to a peer from here.
class WorkerReadIo final : public bfs::ReadJobsIo {
 public:
  base::Result<void> send(vqz::Message) override { return base::make_error("no peer on a worker"); }
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes) override {
    return vqz_common::compress::compress(bytes);
  }
};

std::vector<bfs::TransferJob>::iterator find_job(std::vector<bfs::TransferJob>& jobs,
                                                 std::int32_t id) {
  return std::find_if(jobs.begin(), jobs.end(),
                      [id](const bfs::TransferJob& job) { return job.id == id; });
}

// Runs `fn` on the lane and gives its result, or the text of a worker that stopped with an
// exception (the worker failed, not the operation).
template <class F>
asio::awaitable<std::variant<std::invoke_result_t<F&>, std::string>> on_lane(
    const vqz_common::runtime::BlockingLane& lane, F fn) {
  using R = std::invoke_result_t<F&>;
  try {
    auto job = lane.run(std::move(fn));
    R value = co_await std::move(job);
    co_return std::variant<R, std::string>(std::in_place_index<0>, std::move(value));
  } catch (const std::exception& error) {
    co_return std::variant<R, std::string>(std::in_place_index<1>, error.what());
  } catch (...) {
    co_return std::variant<R, std::string>(std::in_place_index<1>, "worker stopped");
  }
}

std::string error_text(const base::Error& error) { return error.message(); }

// The file list the server names for a write job: pairs of each file's name and modification
// time, as the session's side sends them; the time is what the finished file gets.
std::vector<vqz::FileEntry> write_entries(const ipc::FsFileList& files) {
  std::vector<vqz::FileEntry> entries;
  entries.reserve(files.size());
  for (const auto& [name, modified] : files) {
    vqz::FileEntry entry;
    entry.name = name;
    entry.modified_time = modified;
    entries.push_back(std::move(entry));
  }
  return entries;
}

vqz::FileTransferBlock block_of(const ipc::fs::WriteBlock& request, ipc::ByteVector bytes) {
  vqz::FileTransferBlock block;
  block.id = request.id;
  block.file_num = request.file_num;
  block.compressed = request.compressed;
  block.data = base::proto::Bytes::from_vector(std::move(bytes));
  return block;
}

// What one serving of the read jobs gives: the values for the server, in order, and which jobs
// (by position) finished.
struct ServeOutcome {
  std::vector<ipc::Data> values;
  std::vector<bool> finished;
};

// One serving of one read job (on a worker): opening, the digest when due, one block or the end.
// True when the job is finished.
bool serve_job(bfs::TransferJob& job, std::int32_t conn_id, std::vector<ipc::Data>& out) {
  WorkerReadIo io;
  const std::int32_t opening = job.file_num;
  auto opened = bfs::transfer_job_init_stream(job, io);
  if (!opened) {
    out.push_back(ipc::Data{data::FileReadError{
        .id = job.id, .file_num = opening, .err = error_text(opened.error()), .conn_id = conn_id}});
    return true;
  }
  // Printer jobs never come here; a job of another type than a generic one sends no digest.
  const bool digest_due = !*opened && job.enable_overwrite_detection && !job.file_confirmed &&
                          !job.file_is_waiting && job.type == bfs::TransferJobType::Generic;
  if (digest_due) {
    auto digest = bfs::transfer_job_file_digest(job, io);
    if (!digest) {
      out.push_back(ipc::Data{data::FileReadError{.id = job.id,
                                                  .file_num = job.file_num,
                                                  .err = error_text(digest.error()),
                                                  .conn_id = conn_id}});
      return true;
    }
    job.file_is_waiting = true;
    out.push_back(ipc::Data{data::FileDigestFromCM{.id = job.id,
                                                   .file_num = job.file_num,
                                                   .last_modified = digest->first,
                                                   .file_size = digest->second,
                                                   .is_resume = job.is_resume,
                                                   .conn_id = conn_id}});
  }
  auto block = bfs::transfer_job_read_block(job, io);
  if (!block) {
    out.push_back(ipc::Data{data::FileReadError{.id = job.id,
                                                .file_num = job.file_num,
                                                .err = error_text(block.error()),
                                                .conn_id = conn_id}});
    return true;
  }
  if (*block) {
    auto& sent = **block;
    out.push_back(ipc::Data{data::FileBlockFromCM{.id = sent.id,
                                                  .file_num = sent.file_num,
                                                  .data = {sent.data.to_vector()},
                                                  .compressed = sent.compressed,
                                                  .conn_id = conn_id}});
    return false;
  }
  const bool complete =
      !job.enable_overwrite_detection || !(job.file_confirmed || job.file_is_waiting);
  if (!complete) return false;
  if (auto skipped = bfs::transfer_job_skipped_text(job)) {
    out.push_back(ipc::Data{data::FileReadError{
        .id = job.id, .file_num = job.file_num, .err = *skipped, .conn_id = conn_id}});
  } else {
    out.push_back(
        ipc::Data{data::FileReadDone{.id = job.id, .file_num = job.file_num, .conn_id = conn_id}});
  }
  return true;
}

const char* send_failure_text(const ipc::Data& value) {
  if (value.get<data::FileReadError>()) return "error sending FileReadError via IPC: ";
  if (value.get<data::FileDigestFromCM>()) return "error sending FileDigestFromCM via IPC: ";
  if (value.get<data::FileBlockFromCM>()) return "error sending FileBlockFromCM via IPC: ";
  return "error sending FileReadDone via IPC: ";
}

}  // namespace

base::Result<void> ChannelCmFileSink::send(ipc::Data value) {
  if (!tx_.send(std::move(value))) return base::make_error("channel closed", base::ErrorKind::kIo);
  return {};
}

void cm_send_raw(CmFileSink& sink, const vqz::Message& message) {
  auto bytes = base::proto::write_to_bytes(message);
  // Writing into memory cannot fail; a closed channel only means the session has gone.
  (void)sink.send(ipc::Data{data::RawMessage{std::move(bytes)}});
}

base::Result<void> cm_check_file_list(bfs::TransferJob& job, std::vector<vqz::FileEntry> entries) {
  return bfs::install_received_file_list(job, std::move(entries));
}

CmFileServing::CmFileServing(vqz_common::runtime::BlockingLane lane, CmFileSink& sink,
                             std::int32_t conn_id, std::size_t file_count_limit)
    : lane_(std::move(lane)), sink_(sink), conn_id_(conn_id), file_count_limit_(file_count_limit) {}

void CmFileServing::send(ipc::Data value, const char* what) {
  if (auto sent = sink_.send(std::move(value)); !sent) {
    LOG_ERROR(kLogTarget, "{}{}", what, sent.error().message());
  }
}

asio::awaitable<void> CmFileServing::cm_fs_result_task(base::Result<void> outcome, std::int32_t id,
                                                       std::int32_t file_num) {
  if (outcome) {
    cm_send_raw(sink_, bfs::file_done_message(id, file_num));
  } else {
    cm_send_raw(sink_, bfs::file_error_message(id, outcome.error().message(), file_num));
  }
  co_return;
}

asio::awaitable<void> CmFileServing::cm_handle_fs(ipc::FS request, CmWriteJobs& write_jobs) {
  // A file operation of the peer: its outcome (or its worker's failure) answers it.
  const auto operation = [this](auto fn, std::int32_t id,
                                std::int32_t file_num) -> asio::awaitable<void> {
    auto work = on_lane(lane_, std::move(fn));
    auto ran = co_await std::move(work);
    base::Result<void> outcome = ran.index() == 0
                                     ? std::get<0>(std::move(ran))
                                     : base::Result<void>(base::make_error(std::get<1>(ran)));
    co_await cm_fs_result_task(std::move(outcome), id, file_num);
  };

  if (auto* r = std::get_if<ipc::fs::ReadEmptyDirs>(&request.value)) {
    auto work = on_lane(lane_, [dir = r->dir, hidden = r->include_hidden] {
      return bfs::get_empty_dirs_recursive(dir, hidden);
    });
    auto ran = co_await std::move(work);
    // A search that fails has no answer: the peer only recreates what it hears of.
    if (ran.index() != 0 || !std::get<0>(ran)) co_return;
    vqz::Message message;
    auto& reply = message.mut_file_response().mut_empty_dirs();
    reply.path = r->dir;
    reply.empty_dirs = std::move(*std::get<0>(ran));
    cm_send_raw(sink_, message);
  } else if (auto* r = std::get_if<ipc::fs::ReadDir>(&request.value)) {
    auto work = on_lane(lane_, [dir = r->dir, hidden = r->include_hidden] {
      // The empty path is the home view: a file-transfer session that asked for no folder (or
      // for one that does not exist) starts in the user's home folder, not in an error.
      return bfs::read_dir_listing(dir.empty() ? vqz_common::config::get_home().string() : dir,
                                   hidden);
    });
    auto ran = co_await std::move(work);
    if (ran.index() == 0 && std::get<0>(ran)) {
      vqz::Message message;
      message.mut_file_response().mut_dir() = std::move(*std::get<0>(ran));
      cm_send_raw(sink_, message);
    } else {
      const std::string why =
          ran.index() == 0 ? std::get<0>(ran).error().message() : std::get<1>(ran);
      cm_send_raw(sink_, bfs::file_error_message(0, why, -1));
    }
  } else if (auto* r = std::get_if<ipc::fs::RemoveDir>(&request.value)) {
    auto work = operation(
        [path = r->path, recursive = r->recursive] { return bfs::fs_remove_dir(path, recursive); },
        r->id, 0);
    co_await std::move(work);
  } else if (auto* r = std::get_if<ipc::fs::RemoveFile>(&request.value)) {
    auto work =
        operation([path = r->path] { return bfs::fs_remove_file(path); }, r->id, r->file_num);
    co_await std::move(work);
  } else if (auto* r = std::get_if<ipc::fs::CreateDir>(&request.value)) {
    auto work = operation([path = r->path] { return bfs::fs_create_dir(path); }, r->id, 0);
    co_await std::move(work);
  } else if (auto* r = std::get_if<ipc::fs::Rename>(&request.value)) {
    auto work = operation(
        [path = r->path, name = r->new_name] { return bfs::fs_rename(path, name); }, r->id, 0);
    co_await std::move(work);
  } else if (auto* r = std::get_if<ipc::fs::NewWrite>(&request.value)) {
    auto job = bfs::transfer_job_new_write(r->id, bfs::TransferJobType::Generic, "",
                                           bfs::LocalPath{r->path}, r->file_num, false, false,
                                           r->overwrite_detection);
    // The check reads the folder's components without following links.
    auto work = on_lane(lane_, [&job, entries = write_entries(r->files)]() mutable {
      return cm_check_file_list(job, std::move(entries));
    });
    auto ran = co_await std::move(work);
    base::Result<void> checked = ran.index() == 0
                                     ? std::get<0>(std::move(ran))
                                     : base::Result<void>(base::make_error(std::get<1>(ran)));
    if (!checked) {
      LOG_WARN(kLogTarget, "Reject unsafe transfer file list for {}: {}", r->path,
               checked.error().message());
      cm_send_raw(sink_, bfs::file_error_message(r->id, checked.error().message(), r->file_num));
      co_return;
    }
    job.total_size = r->total_size;
    job.conn_id = r->conn_id;
    write_jobs.push_back(std::move(job));
  } else if (auto* r = std::get_if<ipc::fs::CancelWrite>(&request.value)) {
    if (auto job = bfs::remove_job(r->id, write_jobs)) {
      auto work = on_lane(lane_, [&job] {
        job->stream.reset();
        bfs::transfer_job_remove_download_file(*job);
        return true;
      });
      co_await std::move(work);
    }
  } else if (auto* r = std::get_if<ipc::fs::WriteBlock>(&request.value)) {
    auto job = find_job(write_jobs, r->id);
    if (job == write_jobs.end()) co_return;
    auto work = on_lane(lane_, [&job, block = block_of(*r, std::move(r->data.bytes))]() mutable {
      return dl::download_job_run(*job, std::move(block), &vqz_common::compress::decompress_block);
    });
    auto ran = co_await std::move(work);
    if (ran.index() != 0 || !std::get<0>(ran)) {
      const std::string why =
          ran.index() == 0 ? std::get<0>(ran).error().message() : std::get<1>(ran);
      cm_send_raw(sink_, bfs::file_error_message(r->id, why, r->file_num));
    }
  } else if (auto* r = std::get_if<ipc::fs::WriteDone>(&request.value)) {
    auto job = bfs::remove_job(r->id, write_jobs);
    if (!job) co_return;
    auto work = operation([&job]() -> base::Result<void> { return dl::finish_write_job(*job); },
                          r->id, r->file_num);
    co_await std::move(work);
  } else if (auto* r = std::get_if<ipc::fs::WriteError>(&request.value)) {
    if (bfs::remove_job(r->id, write_jobs)) {
      cm_send_raw(sink_, bfs::file_error_message(r->id, r->err, r->file_num));
    }
  } else if (std::get_if<ipc::fs::WriteOffset>(&request.value)) {
    co_return;
  } else if (auto* r = std::get_if<ipc::fs::CheckDigest>(&request.value)) {
    auto job = find_job(write_jobs, r->id);
    if (job == write_jobs.end() || r->file_num < 0 ||
        static_cast<std::size_t>(r->file_num) >= job->files.size() ||
        job->local_path() == nullptr) {
      co_return;
    }
    vqz::FileTransferDigest asked;
    asked.id = r->id;
    asked.file_num = r->file_num;
    asked.file_size = r->file_size;
    asked.last_modified = r->last_modified;
    asked.is_upload = r->is_upload;
    asked.is_resume = r->is_resume;
    auto work = on_lane(
        lane_, [&job, &asked] { return dl::write_job_check_digest(*job, asked.is_resume, asked); });
    auto ran = co_await std::move(work);
    if (ran.index() != 0 || !std::get<0>(ran)) {
      const std::string why =
          ran.index() == 0 ? std::get<0>(ran).error().message() : std::get<1>(ran);
      cm_send_raw(sink_, bfs::file_error_message(r->id, why, r->file_num));
      co_return;
    }
    vqz::Message message;
    if (const auto* local = std::get_if<dl::NeedConfirm>(&*std::get<0>(ran))) {
      auto& reply = message.mut_file_response().mut_digest();
      reply = local->digest;
      reply.id = r->id;
      reply.file_num = r->file_num;
      reply.is_upload = r->is_upload;
    } else {
      auto& confirm = message.mut_file_action().mut_send_confirm();
      confirm.id = r->id;
      confirm.file_num = r->file_num;
      confirm.set_offset_blk(0);
    }
    cm_send_raw(sink_, message);
  } else if (auto* r = std::get_if<ipc::fs::SendConfirm>(&request.value)) {
    auto answer = base::proto::parse_from_bytes<vqz::FileTransferSendConfirmRequest>(
        std::span<const std::uint8_t>(r->value), 100);
    if (!answer) co_return;
    auto job = find_job(write_jobs, answer->id);
    if (job == write_jobs.end()) co_return;
    auto work = on_lane(lane_, [&job, &answer] { return dl::transfer_job_confirm(*job, *answer); });
    auto ran = co_await std::move(work);
    // A resume that cannot be carried out drops the file; the peer, whose blocks would start at
    // the offset, hears of it instead of waiting for a file that never arrives.
    if (ran.index() != 0 || !std::get<0>(ran)) {
      const std::string why =
          ran.index() == 0 ? std::get<0>(ran).error().message() : std::get<1>(ran);
      cm_send_raw(sink_, bfs::file_error_message(answer->id, why, answer->file_num));
    }
  } else if (auto* r = std::get_if<ipc::fs::ReadFile>(&request.value)) {
    co_await read_file(*r);
  } else if (auto* r = std::get_if<ipc::fs::CancelRead>(&request.value)) {
    (void)bfs::remove_job(r->id, read_jobs_);
  } else if (auto* r = std::get_if<ipc::fs::SendConfirmForRead>(&request.value)) {
    auto job = find_job(read_jobs_, r->id);
    if (job == read_jobs_.end()) co_return;
    vqz::FileTransferSendConfirmRequest answer;
    answer.id = r->id;
    answer.file_num = job->file_num;
    if (r->skip) {
      answer.set_skip(true);
    } else {
      answer.set_offset_blk(r->offset_blk);
    }
    // A resume that cannot be carried out drops the file as a skipped one; the timer goes on.
    auto work = on_lane(lane_, [&job, &answer] { return dl::transfer_job_confirm(*job, answer); });
    co_await std::move(work);
  } else if (auto* r = std::get_if<ipc::fs::ReadAllFiles>(&request.value)) {
    co_await read_all_files(*r);
  }
}

asio::awaitable<void> CmFileServing::read_file(const ipc::fs::ReadFile& request) {
  const std::size_t limit = file_count_limit_;
  auto work = on_lane(lane_, [&request, limit]() -> base::Result<bfs::TransferJob> {
    // The walk stops one file past the limit: the count check refuses such a job anyway.
    auto files = bfs::list_files_recursive(request.path, request.include_hidden,
                                           bfs::ListBounds{.max_files = limit});
    if (!files) return std::unexpected(files.error());
    return bfs::transfer_job_new_read_listed(
        request.id, bfs::TransferJobType::Generic, "", request.path, std::move(*files),
        request.file_num, request.include_hidden, false, request.overwrite_detection);
  });
  auto ran = co_await std::move(work);
  data::ReadJobInitResult init{.id = request.id,
                               .file_num = request.file_num,
                               .include_hidden = request.include_hidden,
                               .conn_id = request.conn_id};
  std::optional<bfs::TransferJob> job;
  if (ran.index() != 0) {
    init.result = std::unexpected("validation task failed: " + std::get<1>(ran));
  } else if (!std::get<0>(ran)) {
    init.result = std::unexpected("validation failed: " + std::get<0>(ran).error().message());
  } else if (auto refused = bfs::file_count_refusal(std::get<0>(ran)->files.size(), limit)) {
    LOG_WARN(kLogTarget, "{}", *refused);
    init.result = std::unexpected(*refused);
  } else {
    job = std::move(*std::get<0>(ran));
    vqz::FileDirectory dir;
    dir.id = request.id;
    dir.path = request.path;
    dir.entries = job->files;
    init.result = base::proto::write_to_bytes(dir);
  }
  if (auto sent = sink_.send(ipc::Data{std::move(init)}); !sent) {
    LOG_ERROR(kLogTarget, "error sending ReadJobInitResult via IPC: {}", sent.error().message());
  }
  if (job) {
    job->conn_id = request.conn_id;
    read_jobs_.push_back(std::move(*job));
  }
}

asio::awaitable<void> CmFileServing::read_all_files(const ipc::fs::ReadAllFiles& request) {
  const std::size_t limit = file_count_limit_;
  auto work = on_lane(lane_, [&request, limit] {
    return bfs::list_files_recursive(request.path, request.include_hidden,
                                     bfs::ListBounds{.max_files = limit});
  });
  auto ran = co_await std::move(work);
  data::AllFilesResult result{.id = request.id, .conn_id = request.conn_id, .path = request.path};
  if (ran.index() != 0) {
    result.result = std::unexpected("task failed: " + std::get<1>(ran));
  } else if (!std::get<0>(ran)) {
    result.result = std::unexpected(std::get<0>(ran).error().message());
  } else if (auto refused = bfs::file_count_refusal(std::get<0>(ran)->size(), limit)) {
    LOG_WARN(kLogTarget, "{}", *refused);
    result.result = std::unexpected(*refused);
  } else {
    vqz::FileDirectory dir;
    dir.id = request.id;
    dir.path = request.path;
    dir.entries = std::move(*std::get<0>(ran));
    result.result = base::proto::write_to_bytes(dir);
  }
  if (auto sent = sink_.send(ipc::Data{std::move(result)}); !sent) {
    LOG_ERROR(kLogTarget, "error sending AllFilesResult via IPC: {}", sent.error().message());
  }
}

asio::awaitable<void> CmFileServing::serve_read_jobs() {
  if (read_jobs_.empty()) co_return;
  const std::int32_t conn_id = conn_id_;
  auto work = on_lane(lane_, [this, conn_id] {
    ServeOutcome outcome;
    outcome.finished.assign(read_jobs_.size(), false);
    for (std::size_t i = 0; i < read_jobs_.size(); ++i) {
      if (read_jobs_[i].is_last_job) continue;
      outcome.finished[i] = serve_job(read_jobs_[i], conn_id, outcome.values);
    }
    return outcome;
  });
  auto ran = co_await std::move(work);
  if (ran.index() != 0) {
    LOG_ERROR(kLogTarget, "serving read jobs failed: {}", std::get<1>(ran));
    co_return;
  }
  auto& outcome = std::get<0>(ran);
  for (auto& value : outcome.values) {
    const char* what = send_failure_text(value);
    send(std::move(value), what);
  }
  std::size_t at = 0;
  std::erase_if(read_jobs_, [&](const bfs::TransferJob&) { return outcome.finished[at++]; });
}

}  // namespace libquorvane::ui_cm_interface
