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

}  // namespace base::fs::download
