#pragma once

// The sending end of file transfers: open a job's current file, take its comparison data, read
// it in blocks of at most 128 KiB (compressed where that pays), and one step over a session's
// read jobs. What lies above libs/base (compression, sending to the peer, the pool for blocking
// work) is handed in through `ReadJobsIo`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/fs/transfer_job.h"
#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace base::fs {

inline constexpr std::size_t kBlockSize = 131072;

// A block's worth of a file as it goes out: `size` bytes of the file (0 at its end) carried as
// `data`, compressed when `compressed`.
struct FileBlockData {
  std::size_t size = 0;
  base::proto::Bytes data;
  bool compressed = false;
};

class ReadJobsIo;

// Reads up to kBlockSize bytes with `read` (which reads at most the span's size and returns 0 at
// the end) into storage from `io`, and packs them: compressed with `io` when `compress` is set
// and that makes them smaller.
using BlockRead = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
Result<FileBlockData> read_file_block(const BlockRead& read, bool compress, ReadJobsIo& io);

class ReadJobsIo {
 public:
  virtual ~ReadJobsIo() = default;
  // Sends one message to the peer; an error ends the step.
  virtual Result<void> send(vqz::Message message) = 0;
  // The compressed form of `data`, or empty when compression failed.
  virtual std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) = 0;
  // Runs blocking file work (opening, metadata) and waits for it. The default runs it here; an
  // error means the work could not run at all.
  virtual Result<void> run_blocking(const std::function<void()>& work) {
    work();
    return {};
  }
  // Storage for the next block (its contents as an earlier block left them; empty when there is
  // none to reuse), and the shared bytes over a block read into it. The defaults allocate afresh.
  virtual std::vector<std::uint8_t> take_block_storage() { return {}; }
  virtual base::proto::Bytes share_block(std::vector<std::uint8_t>&& block) {
    return base::proto::Bytes::from_vector(std::move(block));
  }
  // The next block of the open file of `job` (a file stream), compressed where `compress` allows.
  // The default reads it here, at the stream's position; an io may hand out blocks it read ahead
  // of the same file, as long as the stream's position is where they end once anything else uses
  // the stream.
  virtual Result<FileBlockData> read_file_data(TransferJob& job, bool compress) {
    return read_file_block([&job](std::span<std::uint8_t> out) { return job.stream->read(out); },
                           compress, *this);
  }
};

// Where blocks are read into: storage that the bytes of a sent block give back once the last
// holder is gone, so that a stream of blocks costs neither an allocation nor clearing per block.
struct BlockStorage {
  std::vector<std::uint8_t> (*take)() = nullptr;
  base::proto::Bytes (*share)(std::vector<std::uint8_t>&& block) = nullptr;
};

// The io of a session loop's step: the messages go into `out` for the caller to send after the
// step, in order, and blocks are compressed with `compress` (the caller's compressor, which lies
// above libs/base).
class CollectingReadJobsIo final : public ReadJobsIo {
 public:
  using Compressor = std::vector<std::uint8_t> (*)(std::span<const std::uint8_t>);
  CollectingReadJobsIo(std::vector<vqz::Message>& out, Compressor compress,
                       BlockStorage storage = {})
      : out_(out), compress_(compress), storage_(storage) {}
  Result<void> send(vqz::Message message) override {
    out_.push_back(std::move(message));
    return {};
  }
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data) override {
    return compress_(data);
  }
  std::vector<std::uint8_t> take_block_storage() override {
    return storage_.take != nullptr ? storage_.take() : std::vector<std::uint8_t>{};
  }
  base::proto::Bytes share_block(std::vector<std::uint8_t>&& block) override {
    return storage_.share != nullptr ? storage_.share(std::move(block))
                                     : ReadJobsIo::share_block(std::move(block));
  }

 private:
  std::vector<vqz::Message>& out_;
  Compressor compress_;
  BlockStorage storage_;
};

// Opens the current file when it is not open yet (for print data: the in-memory stream). True
// when a path job has no current file left. A file that cannot be opened moves `file_num` on and
// returns the error. Files below the job's folder are opened without following any link.
Result<bool> transfer_job_init_stream(TransferJob& job, ReadJobsIo& io);

// (modification time in whole seconds since 1970, size) of the open file.
Result<std::pair<std::uint64_t, std::uint64_t>> transfer_job_file_digest(TransferJob& job,
                                                                         ReadJobsIo& io);

// The next block of the current file, nothing when the job has nothing to send now, or an error.
// An empty block ends a file.
Result<std::optional<vqz::FileTransferBlock>> transfer_job_read_block(TransferJob& job,
                                                                      ReadJobsIo& io);

vqz::Message file_error_message(std::int32_t id, std::string error, std::int32_t file_num);
vqz::Message file_done_message(std::int32_t id, std::int32_t file_num);

// Takes the first job with `id` out of `jobs`, keeping the order of the others.
std::optional<TransferJob> remove_job(std::int32_t id, std::vector<TransferJob>& jobs);

// One step: every job's current file is opened and (with overwrite detection) its digest sent;
// then the first job not marked `is_last_job` sends at most one block, or completes. Returns the
// status JSON of a job that completed in this step (else the empty text), or the send error.
// The session loop calls it again as soon as a block went out.
Result<std::string> handle_read_jobs(std::vector<TransferJob>& jobs, ReadJobsIo& io);

// Whether another `handle_read_jobs` now would make progress without waiting for the peer: the
// served job has a block, an end or a completion to send, or some job's digest is due. The
// session loops call again at once while it holds, and otherwise wait for the peer's answer or
// a new job (a timer alone caps a transfer at one block per tick).
bool read_jobs_ready(const std::vector<TransferJob>& jobs);

// The name whose extension decides compression of the current file's blocks.
std::string compression_rule_name(const TransferJob& job);
// Blocks of a file with this name are sent as read ("xz", "gz", "7z", "zip", "rar", "bz2",
// "tgz", "png", "jpg" after the last ".", letter case counting).
bool is_sent_uncompressed(std::string_view name);

}  // namespace base::fs
