#pragma once

// The receiver's answer to a sender's digest: what it holds locally for the file (nothing, a file
// that may or may not be the same, or a staging file it could resume).

#include <string>
#include <variant>

#include "libs/base/fs/transfer_job.h"
#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace base::fs::download {

// Something local stands in the way: the digest to send back (`is_upload`, `is_resume` false).
struct NeedConfirm {
  vqz::FileTransferDigest digest;
  bool operator==(const NeedConfirm&) const = default;
};
// Nothing local: the transfer can start at offset 0.
struct NoSuchFile {
  bool operator==(const NoSuchFile&) const = default;
};
using DigestCheckResult = std::variant<NeedConfirm, NoSuchFile>;

// The answer for the file at `path`; with `allow_resume`, a staging file whose resume record
// matches the request is offered for resuming. The record is read without following links.
Result<DigestCheckResult> check_digest_at_path(const std::string& path, bool allow_resume,
                                               const vqz::FileTransferDigest& request);

// The answer of a download of the controlling side: finishes the open file of another number
// first, checks the destination, and counts a leftover staging file or record as a conflict.
Result<DigestCheckResult> download_check_digest(TransferJob& job, bool allow_resume,
                                                const vqz::FileTransferDigest& request);

// The answer of a job that receives uploads (the ordinary write branch), at the entry's path below
// the job's folder. A digest of another file than the job's current one finishes the open file
// first and makes the digest's file the current one: the sender has moved on to it, and the answer
// that follows (a resume at an offset above all) must apply to the file whose blocks come next,
// also when the files before it were skipped or written. The digest's size and time are kept for
// the file's resume record. Fails with "Wrong file number", "not a file path" or "Invalid file
// name"; the job is then unchanged.
Result<DigestCheckResult> write_job_check_digest(TransferJob& job, bool allow_resume,
                                                 const vqz::FileTransferDigest& request);

}  // namespace base::fs::download
