#include "libs/base/fs/download/digest_check.h"

#include <sys/stat.h>

#include <cerrno>

#include "libs/base/fs/download/beneath.h"
#include "libs/base/fs/download/block_writer.h"
#include "libs/base/fs/download/resume_record.h"
#include "libs/base/fs/file_name.h"

namespace base::fs::download {
namespace {

NeedConfirm need_confirm(const vqz::FileTransferDigest& request, std::uint64_t modified,
                         std::uint64_t size, std::uint64_t transferred, bool identical) {
  NeedConfirm out;
  out.digest.id = request.id;
  out.digest.file_num = request.file_num;
  out.digest.last_modified = modified;
  out.digest.file_size = size;
  out.digest.transferred_size = transferred;
  out.digest.is_identical = identical;
  return out;
}

// Existence with links followed; "not found" is false, every other failure is returned.
Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(system_error_text(errno));
}

std::optional<std::uint64_t> resumable_size(const std::string& path,
                                            const vqz::FileTransferDigest& request) {
  struct stat st {};
  if (::stat((path + ".digest").c_str(), &st) != 0) return std::nullopt;
  if (::stat((path + ".download").c_str(), &st) != 0) return std::nullopt;
  auto place = open_folder_for(path, "");
  if (!place) return std::nullopt;
  const auto record = read_resume_record(place->folder.get(), place->relative + ".digest");
  if (!record || !resume_record_is_current(*record, request.file_size, request.last_modified)) {
    return std::nullopt;
  }
  if (::stat((path + ".download").c_str(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<DigestCheckResult> check_digest_at_path(const std::string& path, bool allow_resume,
                                               const vqz::FileTransferDigest& request) {
  if (allow_resume) {
    if (const auto size = resumable_size(path, request)) {
      return need_confirm(request, request.last_modified, request.file_size, *size, true);
    }
  }
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return NoSuchFile{};
  }
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) {
    return make_error("modification time out of range");
  }
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool identical =
      request.last_modified == seconds && st.st_mtim.tv_nsec == 0 && request.file_size == size;
  return need_confirm(request, seconds, size, 0, identical);
}

Result<DigestCheckResult> download_check_digest(TransferJob& job, bool allow_resume,
                                                const vqz::FileTransferDigest& request) {
  if (request.file_num != job.file_num && job.stream) {
    if (auto finished = finish_current_file(job); !finished)
      return std::unexpected(finished.error());
  }
  if (request.file_num < 0 || static_cast<std::size_t>(request.file_num) >= job.files.size()) {
    return make_error("Wrong file number");
  }
  const std::string* base = job.local_path();
  if (base == nullptr) return make_error("download destination is not a file path");
  auto target =
      check_download_destination(*base, job.files[static_cast<std::size_t>(request.file_num)].name);
  if (!target) return std::unexpected(target.error());
  auto target_exists = exists(*target);
  if (!target_exists) return std::unexpected(target_exists.error());
  const bool resume = allow_resume && job.is_resume && !*target_exists;
  auto result = check_digest_at_path(*target, resume, request);
  if (!result || !std::holds_alternative<NoSuchFile>(*result)) return result;
  for (const char* suffix : {".download", ".digest"}) {
    auto leftover = exists(*target + suffix);
    if (!leftover) return std::unexpected(leftover.error());
    if (*leftover) return need_confirm(request, 0, 0, 0, false);
  }
  return result;
}

Result<DigestCheckResult> write_job_check_digest(TransferJob& job, bool allow_resume,
                                                 const vqz::FileTransferDigest& request) {
  if (request.file_num < 0 || static_cast<std::size_t>(request.file_num) >= job.files.size()) {
    return make_error("Wrong file number");
  }
  if (job.local_path() == nullptr) return make_error("not a file path");
  const auto target =
      transfer_job_target_path(job, job.files[static_cast<std::size_t>(request.file_num)].name);
  if (!target) return make_error("Invalid file name");
  auto result = check_digest_at_path(*target, allow_resume, request);
  if (!result) return result;
  if (request.file_num != job.file_num) {
    if (job.stream) (void)finish_current_file(job);
    job.file_num = request.file_num;
    job.file_confirmed = false;
    job.file_is_waiting = false;
  }
  job.digest_size = request.file_size;
  job.digest_modified = request.last_modified;
  return result;
}

}  // namespace base::fs::download
