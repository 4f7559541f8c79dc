#pragma once

// The receiver's answer to a digest (skip, send in full, or resume at a byte offset) applied to a
// transfer job, on the receiving side before the answer is sent and on the sending side when it
// arrives; writing a buffer into a job's stream; names from a Windows peer.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "libs/base/fs/transfer_job.h"
#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace base::fs::download {

// Applies `answer` to `job`. `offset_blk` is a count of bytes. A resume that cannot be carried out
// here (the file is refused, missing, cannot be opened or positioned) never lets the file's data
// flow from its start: the file is dropped from the job as a skipped one and the error is
// returned, for the caller to report as a `FileTransferError` of that file. Every other answer
// succeeds.
Result<void> transfer_job_confirm(TransferJob& job,
                                  const vqz::FileTransferSendConfirmRequest& answer);

// Writes all of `data` at the stream's position (an in-memory stream fills a gap before its
// cursor with zeros). A write that accepts no bytes fails.
Result<void> stream_write_all(JobStream& stream, std::span<const std::uint8_t> data);

// True when the path's metadata can be read, links followed.
bool path_exists(const std::string& path);

// Every backslash of each entry's name becomes a slash (listings from a Windows peer).
void entry_names_to_slashes(std::vector<vqz::FileEntry>& entries);

}  // namespace base::fs::download
