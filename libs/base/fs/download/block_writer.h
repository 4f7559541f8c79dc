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

// Finishes the job's current file (the staging file gets 0666 less the umask, then replaces the
// target) and closes its stream. A failure to finish is returned (a file that never reached its
// target is not finished).
Result<void> finish_current_file(TransferJob& job);

// The end of a receiving job that is not a download: finishes its current file, if one is open,
// and gives the job's outcome, the failure of that file or of an earlier file that could not be
// opened, written or finished.
Result<void> finish_write_job(TransferJob& job);

// Deletes a file; "not found" counts as success.
Result<void> remove_file_if_exists(const std::string& path);

// The process umask, read without changing it.
unsigned current_umask();

}  // namespace base::fs::download
