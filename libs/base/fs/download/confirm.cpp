#include "libs/base/fs/download/confirm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "libs/base/fs/download/beneath.h"

namespace base::fs::download {
namespace {

std::string confirmed_text(const TransferJob& job) {
  return "id: " + std::to_string(job.id) +
         ", file_confirmed: " + (job.file_confirmed ? "true" : "false");
}

void set_confirmed(TransferJob& job, bool confirmed) {
  job.file_confirmed = confirmed;
  log_line(LogLevel::kInfo, confirmed_text(job));
}

void skip_current(TransferJob& job) {
  job.stream.reset();
  set_confirmed(job, false);
  job.file_num += 1;
  job.file_skipped = true;
  job.file_is_waiting = false;
}

void record_download_state(TransferJob& job, const vqz::FileTransferSendConfirmRequest& answer) {
  if (answer.id != job.id) return;
  const bool inside =
      answer.file_num >= 0 && static_cast<std::size_t>(answer.file_num) < job.files.size();
  if (!inside) {
    job.download_confirmation = Unconfirmed{};
  } else if (answer.has_skip()) {
    if (answer.skip()) {
      job.download_confirmation = Unconfirmed{};
    } else {
      job.download_confirmation = Confirmed{answer.file_num, 0};
    }
  } else if (answer.has_offset_blk()) {
    job.download_confirmation = Confirmed{answer.file_num, answer.offset_blk()};
  } else {
    job.download_confirmation = Unconfirmed{};
  }
}

// Opens `relative` below `folder` as a regular file; a FIFO or device is refused before any
// blocking open.
Result<UniqueFd> open_regular(int folder, const std::string& relative, int access) {
  auto fd = open_beneath(folder, relative, access | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file", ErrorKind::kInvalidData);
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<void> resume_at(TransferJob& job, std::int32_t file_num, std::uint32_t offset) {
  const auto fail = [&](std::string why) -> Result<void> {
    return make_error("Failed to resume file " + std::to_string(file_num) + " at offset " +
                      std::to_string(offset) + ": " + why);
  };
  if (file_num < 0 || static_cast<std::size_t>(file_num) >= job.files.size()) {
    return fail("Wrong file number");
  }
  const std::string* base = job.local_path();
  if (base == nullptr) return fail("not a file path");
  const std::string& name = job.files[static_cast<std::size_t>(file_num)].name;
  const auto target = transfer_job_target_path(job, name);
  if (!target) return fail("Invalid file name");
  auto place = open_folder_for(*base, name);
  if (!place) return fail(place.error().message());
  const int folder = place->folder.get();
  const std::string staging = place->relative + ".download";
  const std::string record = place->relative + ".digest";

  Result<UniqueFd> opened = make_error("");
  if (exists_beneath(folder, staging) && exists_beneath(folder, record)) {
    opened = open_regular(folder, staging, O_WRONLY);
    if (!opened) {
      log_line(LogLevel::kWarn,
               "Failed to open file " + *target + ".download: " + opened.error().message());
      return fail(opened.error().message());
    }
  } else if (exists_beneath(folder, place->relative)) {
    opened = open_regular(folder, place->relative, O_RDONLY);
    if (!opened) {
      log_line(LogLevel::kWarn, "Failed to open file " + *target + ": " + opened.error().message());
      return fail(opened.error().message());
    }
  } else {
    log_line(LogLevel::kWarn,
             "File " + *target + " not found, cannot seek to offset " + std::to_string(offset));
    return fail("not found");
  }
  if (::lseek(opened->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(system_error_text(errno).message());
  }
  job.stream = JobStream::file(opened->release());
  job.finished_size += offset;
  job.transferred += offset;
  return {};
}

}  // namespace

Result<void> transfer_job_confirm(TransferJob& job,
                                  const vqz::FileTransferSendConfirmRequest& answer) {
  if (!std::holds_alternative<NotDownload>(job.download_confirmation)) {
    record_download_state(job, answer);
    // A download resumes its staging file itself when the block arrives.
    if (answer.has_offset_blk() && answer.offset_blk() != 0) return {};
  }
  if (answer.file_num != job.file_num) {
    log_line(LogLevel::kInfo, "file num truncated, ignoring");
    return {};
  }
  if (answer.has_skip()) {
    if (answer.skip()) {
      log_line(LogLevel::kDebug, "skip file " + std::to_string(answer.file_num) + " in job " +
                                     std::to_string(job.id));
      skip_current(job);
    } else {
      set_confirmed(job, true);
      job.file_skipped = false;
    }
    return {};
  }
  if (!answer.has_offset_blk()) return {};
  const std::uint32_t offset = answer.offset_blk();
  // A file takes its answer once: since then its blocks have moved the stream on, and seeking
  // back to the offset would send (or write) those bytes a second time.
  if (job.file_confirmed && offset != 0) {
    log_line(LogLevel::kInfo, "file " + std::to_string(answer.file_num) + " in job " +
                                  std::to_string(job.id) + " is confirmed already, ignoring");
    return {};
  }
  set_confirmed(job, true);
  job.file_skipped = false;
  if (offset == 0) return {};
  auto resumed = resume_at(job, answer.file_num, offset);
  if (!resumed) {
    // Sending (or writing) from the start would put the file's first bytes at the offset.
    skip_current(job);
    return resumed;
  }
  return {};
}

Result<void> stream_write_all(JobStream& stream, std::span<const std::uint8_t> data) {
  return stream.write_all(data);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void entry_names_to_slashes(std::vector<vqz::FileEntry>& entries) {
  for (auto& entry : entries) std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
}

}  // namespace base::fs::download
