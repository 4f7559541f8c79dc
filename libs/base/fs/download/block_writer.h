#pragma once

// The receiving end of a file transfer: writes the blocks that arrive for a write job into files
// below the job's folder. A download of the controlling side never replaces or reuses an existing
// target, staging file (".download") or resume record (".digest") unless that file number was
// confirmed, and resumes a staging file only after checking it against the offset.
//
// Every create and open below the folder goes through directory descriptors and follows no link;
// staging files and resume records are made new (O_EXCL) with mode 0600, and a finished file gets
// 0666 less the umask just before it replaces the target.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/fs/transfer_job.h"
#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace base::fs::download {

// Decompresses a block; an error (or an empty result for non-empty input) fails the block's file.
using Decompress =
    std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t> data)>;

// Writes `block` into `job`, opening (or resuming) the file of the block's number first when
// needed. Errors carry their texts ("Wrong id", "Wrong file number", "download overwrite requires
// confirmation", ...); the caller reports them as a `FileTransferError` of the block's file.
Result<void> download_job_run(TransferJob& job, vqz::FileTransferBlock block,
                              const Decompress& decompress);

// download_job_run in two steps, so that the data can be written on another thread while the
// job's owner goes on: the checks and the opening of the block's file (finishing the file before
// it), then the data's write into the open stream, then the job's counts.
Result<void> download_job_open_block(TransferJob& job, const vqz::FileTransferBlock& block);
// The bytes a written block adds to the job's `finished_size` (the data as written) and
// `transferred` (as received).
struct BlockWritten {
  std::uint64_t finished = 0;
  std::uint64_t transferred = 0;
};
// Writes the block's data, decompressed first when it is compressed, at the stream's position.
// Uses nothing of the job but `stream`. A failed write leaves what it wrote in the file.
Result<BlockWritten> write_block_data(JobStream& stream, const vqz::FileTransferBlock& block,
                                      const Decompress& decompress);
inline void count_written_block(TransferJob& job, BlockWritten written) {
  job.finished_size += written.finished;
  job.transferred += written.transferred;
}

// Finishes the job's current file (the staging file gets 0666 less the umask, then replaces the
// target) and closes its stream. A failure to finish is returned (a file that never reached its
// target is not finished).
Result<void> finish_current_file(TransferJob& job);

// Deletes a file; "not found" counts as success.
Result<void> remove_file_if_exists(const std::string& path);

// The process umask, read without changing it.
unsigned current_umask();

}  // namespace base::fs::download
