#pragma once

// The file-transfer engine as the session loop uses it: transfer jobs (uploads read local files
// and send them, downloads write what the peer sends) and a few file-system helpers. The loop
// keeps the jobs in its lists and reads and sets their common fields; the engine does the file
// work behind the job's operations.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "proto/message.pb.h"

namespace libquorvane::client::interfaces {

// The transfer request's file types.
inline constexpr std::int32_t kFileTypeGeneric = 0;
inline constexpr std::int32_t kFileTypePrinter = 1;

// The user's remembered answer to "overwrite?": none (ask), overwrite, skip.
enum class OverwriteAnswer { kNone, kOverwrite, kSkip };

// What a job makes of a digest of one file from the peer.
struct DigestDecision {
  enum class Kind { kError, kConfirm, kAsk };
  Kind kind = Kind::kAsk;
  std::string error;                            // kError
  vqz::FileTransferSendConfirmRequest confirm;  // kConfirm: skip, or start at a block offset
};

// What a job is made from.
struct TransferJobOrder {
  std::int32_t id = 0;
  std::int32_t file_type = kFileTypeGeneric;
  std::string remote;  // the path on the peer
  // The local source or target: a path, or (in_memory) a buffer of the engine's (printer data).
  std::string local;
  bool in_memory = false;
  std::int32_t file_num = 0;
  bool include_hidden = false;
  bool is_remote = false;  // a download
  bool enable_overwrite_detection = false;
};

class TransferJob {
 public:
  explicit TransferJob(TransferJobOrder order) : order_(std::move(order)) {}
  virtual ~TransferJob() = default;
  TransferJob(const TransferJob&) = delete;
  TransferJob& operator=(const TransferJob&) = delete;

  const TransferJobOrder& order() const { return order_; }
  std::int32_t id() const { return order_.id; }
  bool is_print() const { return order_.file_type == kFileTypePrinter; }
  bool in_memory() const { return order_.in_memory; }
  const std::string& remote() const { return order_.remote; }
  bool include_hidden() const { return order_.include_hidden; }
  bool is_remote() const { return order_.is_remote; }

  // The job's files (for an upload the local listing; for a download the peer's list once taken),
  // its current file number and sizes.
  std::vector<vqz::FileEntry> files;
  std::int32_t file_num = 0;
  std::uint64_t total_size = 0;
  std::uint64_t finished_size = 0;
  std::uint64_t transferred = 0;
  bool paused = false;  // the read-job pump skips paused jobs
  bool resume = false;
  OverwriteAnswer overwrite_answer = OverwriteAnswer::kNone;

  // Download side.
  // Writes one block from the peer.
  virtual boost::asio::awaitable<base::Result<void>> write_block(vqz::FileTransferBlock block) = 0;
  // Checks the peer's file list and takes it ("empty file name in multi-file transfer", "cannot
  // replace an accepted download file list").
  virtual base::Result<void> set_files(std::vector<vqz::FileEntry> entries) = 0;
  // Compares a digest with the local file; resuming is allowed only when `resume_allowed`.
  virtual DigestDecision download_digest(const vqz::FileTransferDigest& digest,
                                         bool resume_allowed) = 0;
  // Finishes the file `file_num` after the peer's done.
  virtual base::Result<void> finish_file(std::int32_t file_num) = 0;
  // A printer job's collected data.
  virtual base::Result<std::vector<std::uint8_t>> take_print_data() = 0;
  // Before a cancelled download is dropped: removes the temporary file of the current file.
  virtual void close_check() = 0;

  // Upload side.
  // The confirmation for one file from the stored answer and the digest; kAsk when the user must
  // be asked.
  virtual DigestDecision upload_digest(const vqz::FileTransferDigest& digest) = 0;

  // Both: applies a confirmation (skip the file, or start at the block offset).
  virtual boost::asio::awaitable<void> confirm(vqz::FileTransferSendConfirmRequest request) = 0;

 private:
  TransferJobOrder order_;
};

using TransferJobs = std::vector<std::unique_ptr<TransferJob>>;

class TransferEngine {
 public:
  virtual ~TransferEngine() = default;
  // An upload job: lists every file under the local path (recursively) and sums their sizes;
  // "Invalid path" for a path that is not UTF-8, or the listing's error.
  virtual base::Result<std::unique_ptr<TransferJob>> new_read(TransferJobOrder order) = 0;
  // A download job.
  virtual base::Result<std::unique_ptr<TransferJob>> new_write(TransferJobOrder order) = 0;
  // Every file under `path`, recursively.
  virtual base::Result<std::vector<vqz::FileEntry>> list_all(std::string_view path,
                                                             bool include_hidden) = 0;
  // One step of the uploads: reads the next block of each job that is not paused and sends it,
  // sends done or an error, drops finished jobs.
  virtual boost::asio::awaitable<void> handle_read_jobs(
      TransferJobs& jobs, vqz_common::transport::FramedStream& peer) = 0;
  // The peer's listing of empty folders, handed on as it came.
  virtual void handle_empty_dirs(const vqz::ReadEmptyDirsResponse& response) = 0;
};

// A new engine on the transfer jobs of libs/base/fs.
std::shared_ptr<TransferEngine> engine_transfer_engine();

}  // namespace libquorvane::client::interfaces
