// The program's transfer engine: the jobs of libs/base/fs behind the session loop's port. Uploads
// read local files and send them in blocks; downloads write the blocks that arrive below the
// chosen folder (libs/base/fs/download), never replacing or reusing a local file without the
// answer for that file.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/fs/download/block_writer.h"
#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/download/digest_check.h"
#include "libs/base/fs/file_name.h"
#include "libs/base/fs/read_jobs.h"
#include "libs/base/fs/transfer_job.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/runtime/beside.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "src/client/interfaces/transfer_jobs.h"

namespace libquorvane::client::interfaces {
namespace {

namespace bfs = base::fs;
namespace dl = base::fs::download;
namespace asio = boost::asio;

constexpr std::string_view kTarget = "libquorvane::client::interfaces";
// Steps of the uploads per call of the pump: it goes on at once while a block went out, and
// hands the loop back after this many so that the peer's messages are not held up.
constexpr int kStepsPerPump = 16;

vqz::FileTransferSendConfirmRequest confirm_request(std::int32_t id, std::int32_t file_num) {
  vqz::FileTransferSendConfirmRequest request;
  request.id = id;
  request.file_num = file_num;
  return request;
}

using Helpers = std::shared_ptr<vqz_common::runtime::BesideHelpers>;

class EngineJob final : public TransferJob {
 public:
  EngineJob(TransferJobOrder order, bfs::TransferJob record, Helpers helpers)
      : TransferJob(std::move(order)),
        record_(std::move(record)),
        in_memory_(std::holds_alternative<bfs::Bytes>(record_.data_source)),
        helpers_(std::move(helpers)) {
    files = record_.files;
    push();
  }
  // A write still going on ends before the file it writes to closes.
  ~EngineJob() override { (void)end_write(); }

  // ---- Download side ----
  // Blocks that go into files (opening each file, and finishing the one before at the first
  // block of the next) are written in their order on a helper thread while the caller receives
  // the next ones; a few wait their turn, and when they fill the queue the caller writes the
  // oldest itself unless the helper is writing one. Every other operation of the job (a digest,
  // the done, the file list) first ends the writes queued. A failed write drops the blocks after
  // it, and its failure is the failure of the job's next operation; until the writes have ended
  // the job's fields show the last block written.
  asio::awaitable<base::Result<void>> write_block(vqz::FileTransferBlock block) override {
    show_written();
    if (write_failed_.load(std::memory_order_acquire) || loop_changed_record()) {
      if (auto before = end_write(); !before) co_return before;
      pull();
    }
    if (helpers_ == nullptr || in_memory_) {
      auto written = dl::download_job_run(record_, std::move(block), decompress_);
      push();
      co_return written;
    }
    writing_.push(*helpers_, [this, block = std::move(block)]() mutable {
      if (write_failed_.load(std::memory_order_relaxed)) return;
      base::Result<void> written;
      try {
        written = dl::download_job_run(record_, std::move(block), decompress_);
      } catch (const std::exception& e) {
        // As inline, where it would have left the step the same way.
        written = base::make_error(std::string("Failed to write a block: ") + e.what(),
                                   base::ErrorKind::kIo);
      }
      block = {};  // the received storage goes back to the stream
      std::lock_guard lock(written_mutex_);
      written_ =
          Shown{record_.file_num, record_.total_size, record_.finished_size, record_.transferred};
      fresh_written_ = true;
      if (!written) {
        write_failure_ = written.error();
        write_failed_.store(true, std::memory_order_release);
      }
    });
    co_return base::Result<void>();
  }

  base::Result<void> set_files(std::vector<vqz::FileEntry> entries) override {
    if (auto before = end_write(); !before) return before;
    if (auto installed = bfs::install_received_file_list(record_, std::move(entries)); !installed) {
      return installed;
    }
    files = record_.files;
    push();
    return {};
  }

  DigestDecision download_digest(const vqz::FileTransferDigest& digest,
                                 bool resume_allowed) override {
    DigestDecision decision;
    if (auto before = end_write(); !before) {
      decision.kind = DigestDecision::Kind::kError;
      decision.error = before.error().message();
      return decision;
    }
    pull();
    record_.digest_size = digest.file_size;
    record_.digest_modified = digest.last_modified;
    auto checked = dl::download_check_digest(record_, resume_allowed, digest);
    push();
    if (!checked) {
      decision.kind = DigestDecision::Kind::kError;
      decision.error = checked.error().message();
      return decision;
    }
    auto request = confirm_request(digest.id, digest.file_num);
    if (std::holds_alternative<dl::NoSuchFile>(*checked)) {
      request.set_offset_blk(0);
    } else {
      const auto& local = std::get<dl::NeedConfirm>(*checked).digest;
      if (!answer_for(local, request)) return decision;  // ask
    }
    decision.kind = DigestDecision::Kind::kConfirm;
    decision.confirm = request;
    // The receiving side applies its answer before it sends it.
    (void)bfs::download::transfer_job_confirm(record_, request);
    push();
    return decision;
  }

  // The peer's done ends the whole job. Only the current file can still be open (each earlier
  // one was finished when a block or digest of the next arrived), and the number the sender puts
  // in its done is its own file counter, which after the last file is the number of files:
  // finishing by that number would leave the last file in its staging file.
  base::Result<void> finish_file(std::int32_t /*file_num*/) override {
    if (auto before = end_write_or_drop_file(); !before) return before;
    pull();
    base::Result<void> finished;
    if (record_.stream) finished = dl::finish_current_file(record_);
    push();
    if (!finished) return finished;
    return every_file_arrived();
  }

  base::Result<std::vector<std::uint8_t>> take_print_data() override {
    if (auto before = end_write(); !before) return std::unexpected(before.error());
    if (!record_.stream || !record_.stream->is_memory()) {
      if (auto* bytes = std::get_if<bfs::Bytes>(&record_.data_source)) {
        return std::exchange(bytes->data, {});
      }
      return base::make_error("no print data", base::ErrorKind::kInvalidData);
    }
    auto data = std::move(record_.stream->memory_bytes().data);
    record_.stream.reset();
    return data;
  }

  void close_check() override {
    (void)end_write();
    pull();
    bfs::transfer_job_remove_download_file(record_);
    record_.stream.reset();
  }

  // ---- Upload side ----
  DigestDecision upload_digest(const vqz::FileTransferDigest& digest) override {
    DigestDecision decision;
    auto request = confirm_request(digest.id, digest.file_num);
    if (!answer_for(digest, request)) return decision;
    decision.kind = DigestDecision::Kind::kConfirm;
    decision.confirm = std::move(request);
    return decision;
  }

  asio::awaitable<void> confirm(vqz::FileTransferSendConfirmRequest request) override {
    // A failed write is kept for the job's next operation that reports one.
    if (auto before = end_write(); !before) held_failure_ = before.error();
    pull();
    const std::int32_t file_num = request.file_num;
    auto applied = bfs::download::transfer_job_confirm(record_, request);
    push();
    if (!applied) {
      LOG_WARN(kTarget, "Job {} cannot carry out the answer for file {}: {}", id(), file_num,
               applied.error().message());
      // A resume that cannot be carried out fails that file; the peer hears of it with the
      // uploads' next step.
      if (!is_remote()) {
        pending_errors.push_back(
            bfs::file_error_message(id(), applied.error().message(), file_num));
      }
    }
    co_return;
  }

  // The loop's fields are the record's after every operation; the finished size is the loop's
  // (it recounts it for a resumed job) before one.
  void pull() {
    record_.finished_size = finished_size;
    record_.is_resume = resume;
    if (overwrite_answer == OverwriteAnswer::kOverwrite) {
      record_.default_overwrite_strategy = true;
    } else if (overwrite_answer == OverwriteAnswer::kSkip) {
      record_.default_overwrite_strategy = false;
    }
    pulled_ = Pulled{finished_size, resume, overwrite_answer};
  }
  // (The file list changes only when it is taken: it is copied then, not after every block.)
  void push() {
    file_num = record_.file_num;
    total_size = record_.total_size;
    finished_size = record_.finished_size;
    transferred = record_.transferred;
    pulled_.finished_size = finished_size;
  }

  bfs::TransferJob record_;
  std::vector<vqz::Message> pending_errors;

 private:
  // Ends the step handed to a helper, if any, and shows its outcome in the job's fields; its
  // failure (or one kept from an operation that could not report it) is returned once.
  base::Result<void> end_write() {
    if (writing_.pending()) {
      try {
        writing_.finish();
      } catch (const std::exception& e) {
        // As inline, where it would have left the step the same way.
        write_failure_ = base::make_error(std::string("Failed to write a block: ") + e.what(),
                                          base::ErrorKind::kIo)
                             .error();
      }
      fresh_written_ = false;
      push();
      if (write_failure_) held_failure_ = std::move(*write_failure_);
      write_failure_.reset();
      write_failed_.store(false, std::memory_order_relaxed);
    }
    if (held_failure_) {
      auto failure = std::move(*held_failure_);
      held_failure_.reset();
      return std::unexpected(std::move(failure));
    }
    return {};
  }
  // The same where a failed write would otherwise be followed by nothing (the peer's done): the
  // file goes as it goes when the failure is reported with its block (the job is cancelled).
  base::Result<void> end_write_or_drop_file() {
    auto ended = end_write();
    if (!ended) {
      bfs::transfer_job_remove_download_file(record_);
      record_.stream.reset();
    }
    return ended;
  }

  // The job's fields as the helper's last write left the record.
  struct Shown {
    std::int32_t file_num;
    std::uint64_t total_size;
    std::uint64_t finished_size;
    std::uint64_t transferred;
  };
  // What the last pull() gave the record from the loop's fields.
  struct Pulled {
    std::uint64_t finished_size = 0;
    bool resume = false;
    OverwriteAnswer overwrite_answer = OverwriteAnswer::kNone;
  };

  // Shows the progress of the writes so far in the job's fields.
  void show_written() {
    std::lock_guard lock(written_mutex_);
    if (!fresh_written_) return;
    fresh_written_ = false;
    file_num = written_.file_num;
    total_size = written_.total_size;
    finished_size = written_.finished_size;
    transferred = written_.transferred;
    pulled_.finished_size = finished_size;
  }
  // Whether the loop changed a field the record takes from it since the last pull().
  bool loop_changed_record() const {
    return finished_size != pulled_.finished_size || resume != pulled_.resume ||
           overwrite_answer != pulled_.overwrite_answer;
  }

  // A run of blocks waiting for the helper: enough to ride out a few milliseconds in which the
  // helper has no core, few enough that the received storage stays in the stream's pool.
  static constexpr std::size_t kQueuedBlocks = 16;

  const bool in_memory_;  // the blocks go into memory (a print job), not into files
  Helpers helpers_;
  Pulled pulled_;
  std::mutex written_mutex_;
  Shown written_{};
  bool fresh_written_ = false;
  // The first failed write of the queue's run: set on the writing thread, taken by end_write().
  std::optional<base::Error> write_failure_;
  std::atomic<bool> write_failed_{false};
  std::optional<base::Error> held_failure_;
  vqz_common::runtime::BesideQueue writing_{kQueuedBlocks};
  const dl::Decompress decompress_ = &vqz_common::compress::decompress_block;

  // The peer's done ends a download: one whose file is not at its place did not succeed (a file
  // skipped while only its staging file stood in the way, one the peer could not read).
  base::Result<void> every_file_arrived() const {
    if (!std::holds_alternative<bfs::NotDownload>(record_.download_confirmation)) {
      for (std::size_t i = 0; i < record_.files.size(); ++i) {
        auto target = bfs::download_entry_destination(record_, i);
        if (!target) return std::unexpected(target.error());
        struct stat st {};
        if (::lstat(target->c_str(), &st) != 0) {
          return base::make_error("file not received: " + record_.files[i].name,
                                  base::ErrorKind::kNotFound);
        }
      }
    }
    return {};
  }

  // The answer to a digest of a file that stands in the way: a resume where the receiving end
  // offers one (a staging file whose record matches the sender's file), else the remembered
  // choice; false when the user must be asked.
  bool answer_for(const vqz::FileTransferDigest& digest,
                  vqz::FileTransferSendConfirmRequest& request) const {
    if (resume && digest.transferred_size > 0 &&
        digest.transferred_size <= std::numeric_limits<std::uint32_t>::max()) {
      request.set_offset_blk(static_cast<std::uint32_t>(digest.transferred_size));
      return true;
    }
    switch (overwrite_answer) {
      case OverwriteAnswer::kOverwrite:
        request.set_offset_blk(0);
        return true;
      case OverwriteAnswer::kSkip:
        request.set_skip(true);
        return true;
      case OverwriteAnswer::kNone:
        return false;
    }
    return false;
  }
};

// One step over the uploads that are not paused; the messages to send are appended to `out`.
// True when another step now would make progress.
bool step_uploads(TransferJobs& jobs, std::vector<vqz::Message>& out) {
  std::vector<bfs::TransferJob> records;
  std::vector<std::pair<EngineJob*, std::int32_t>> owners;
  for (auto& job : jobs) {
    auto* engine = dynamic_cast<EngineJob*>(job.get());
    if (engine == nullptr || engine->paused) continue;
    for (auto& message : engine->pending_errors) out.push_back(std::move(message));
    engine->pending_errors.clear();
    engine->pull();
    owners.emplace_back(engine, engine->record_.id);
    records.push_back(std::move(engine->record_));
  }
  if (records.empty()) return false;
  bfs::CollectingReadJobsIo io(
      out, vqz_common::compress::compress_if_smaller,
      {vqz_common::transport::take_payload_storage, vqz_common::transport::shared_payload});
  auto status = bfs::handle_read_jobs(records, io);
  // The records left are the original ones in their order, less the one that ended.
  std::size_t next = 0;
  std::vector<const TransferJob*> ended;
  for (auto& [owner, id] : owners) {
    if (next < records.size() && records[next].id == id) {
      owner->record_ = std::move(records[next++]);
      owner->push();
    } else {
      ended.push_back(owner);
    }
  }
  if (!status) {
    LOG_DEBUG(kTarget, "Read jobs step failed: {}", status.error().message());
  } else if (!status->empty()) {
    LOG_INFO(kTarget, "Upload ended: {}", *status);
  }
  std::erase_if(jobs, [&](const std::unique_ptr<TransferJob>& job) {
    return std::find(ended.begin(), ended.end(), job.get()) != ended.end();
  });
  // The records are back in their jobs: whether one more step makes progress now.
  std::vector<bfs::TransferJob> view;
  bool ready = false;
  for (auto& job : jobs) {
    auto* engine = dynamic_cast<EngineJob*>(job.get());
    if (engine == nullptr || engine->paused) continue;
    view.push_back(std::move(engine->record_));
    ready = ready || !engine->pending_errors.empty();
  }
  ready = ready || bfs::read_jobs_ready(view);
  std::size_t back = 0;
  for (auto& job : jobs) {
    auto* engine = dynamic_cast<EngineJob*>(job.get());
    if (engine == nullptr || engine->paused) continue;
    engine->record_ = std::move(view[back++]);
  }
  return ready && status.has_value();
}

class EngineTransferEngine final : public TransferEngine {
 public:
  base::Result<std::unique_ptr<TransferJob>> new_read(TransferJobOrder order) override {
    auto record = bfs::transfer_job_new_read(
        order.id,
        order.file_type == kFileTypePrinter ? bfs::TransferJobType::Printer
                                            : bfs::TransferJobType::Generic,
        order.remote, bfs::LocalPath{order.local}, order.file_num, order.include_hidden, false,
        order.enable_overwrite_detection);
    if (!record) return std::unexpected(record.error());
    return std::make_unique<EngineJob>(std::move(order), std::move(*record), nullptr);
  }

  base::Result<std::unique_ptr<TransferJob>> new_write(TransferJobOrder order) override {
    const bool print = order.file_type == kFileTypePrinter;
    bfs::DataSource target;
    if (order.in_memory) {
      target = bfs::Bytes{};
    } else {
      target = bfs::LocalPath{order.local};
    }
    auto record = bfs::transfer_job_new_write(
        order.id, print ? bfs::TransferJobType::Printer : bfs::TransferJobType::Generic,
        order.remote, std::move(target), order.file_num, order.include_hidden, order.is_remote,
        order.enable_overwrite_detection);
    return std::make_unique<EngineJob>(std::move(order), std::move(record), helpers_);
  }

  base::Result<std::vector<vqz::FileEntry>> list_all(std::string_view path,
                                                     bool include_hidden) override {
    return bfs::list_files_recursive(std::string(path), include_hidden);
  }

  asio::awaitable<void> handle_read_jobs(TransferJobs& jobs,
                                         vqz_common::transport::FramedStream& peer) override {
    // A step's messages, encoded for sending.
    using Encoded = std::vector<base::Result<base::proto::EncodedBytes>>;
    auto step = [&jobs](Encoded& encoded) {
      std::vector<vqz::Message> out;
      const bool again = step_uploads(jobs, out);
      for (const auto& message : out)
        encoded.push_back(base::proto::message_write_to_bytes(message));
      return again;
    };
    Encoded out;
    bool again = step(out);
    for (int steps = 1;; ++steps) {
      const bool more = again && steps < kStepsPerPump;
      // The next step (reading, compressing and encoding the next block) runs while the last
      // message of this one is sealed; nothing else of the session runs until both have ended.
      Encoded next;
      bool next_again = false;
      bool stepped = false;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (!out[i]) {
          LOG_DEBUG(kTarget, "Failed to send a file block: {}", out[i].error().message());
          co_return;
        }
        const std::span<const std::uint8_t> bytes(*out[i]);
        base::Result<void> sent;
        if (more && i + 1 == out.size()) {
          sent = co_await peer.send_beside(bytes, [&] {
            next_again = step(next);
            stepped = true;
          });
        } else {
          sent = co_await peer.send(bytes);
        }
        if (!sent) {
          LOG_DEBUG(kTarget, "Failed to send a file block: {}", sent.error().message());
          co_return;
        }
      }
      if (!more) co_return;
      if (!stepped) next_again = step(next);
      out = std::move(next);
      again = next_again;
    }
  }

  void handle_empty_dirs(const vqz::ReadEmptyDirsResponse& response) override {
    LOG_DEBUG(kTarget, "empty folders of {}: {}", response.path, response.empty_dirs.size());
  }

 private:
  // The threads downloads write their blocks on; each job keeps them until it has gone.
  Helpers helpers_ = std::make_shared<vqz_common::runtime::BesideHelpers>();
};

}  // namespace

std::shared_ptr<TransferEngine> engine_transfer_engine() {
  return std::make_shared<EngineTransferEngine>();
}

}  // namespace libquorvane::client::interfaces
