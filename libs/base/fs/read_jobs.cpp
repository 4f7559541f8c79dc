#include "libs/base/fs/read_jobs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "libs/base/proto/debug_form.h"
#include "libs/base/utf8_text.h"

namespace base::fs {
namespace {

Error system_error(int error) {
  return Error(std::system_category().message(error),
               error == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

void leave_file(TransferJob& job) {
  job.stream.reset();
  job.file_confirmed = false;
  job.file_is_waiting = false;
}

// Opens `name` below the folder `base` for reading, following no link on the way (the folder
// itself is taken as the job named it); `base` itself for the empty name. Only regular files.
Result<int> open_for_reading(const std::string& base, const std::string& name) {
  int fd = -1;
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (name.empty()) {
    fd = ::open(base.c_str(), kFlags);
    if (fd < 0) return std::unexpected(system_error(errno));
  } else {
    const int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(system_error(errno));
    struct open_how how {};
    how.flags = kFlags | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) fd = ::openat(dir, name.c_str(), kFlags | O_NOFOLLOW);
    const int error = errno;
    ::close(dir);
    if (fd < 0) return std::unexpected(system_error(error));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return make_error("not a regular file", ErrorKind::kInvalidData);
  }
  // Reads block like those of any file (the flag only kept a pipe from stalling the open).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

vqz::Message response_message(vqz::FileResponse response) {
  vqz::Message message;
  message.set_file_response(std::move(response));
  return message;
}

}  // namespace

std::string compression_rule_name(const TransferJob& job) {
  const std::string* path = job.local_path();
  if (path == nullptr) return {};
  if (job.files.size() == 1 && job.files.front().name.empty()) {
    std::string_view text = *path;
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last == "." || last == ".." || !utf8_valid(last)) return {};
    return std::string(last);
  }
  if (!job.has_current_file()) return {};
  return job.files[static_cast<std::size_t>(job.file_num)].name;
}

bool is_sent_uncompressed(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kExtensions = {"xz",  "gz",  "7z",  "zip", "rar",
                                                                  "bz2", "tgz", "png", "jpg"};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto extension = name.substr(dot + 1);
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

Result<bool> transfer_job_init_stream(TransferJob& job, ReadJobsIo& io) {
  if (auto* bytes = std::get_if<Bytes>(&job.data_source)) {
    if (!job.stream) {
      job.stream = JobStream::memory(std::move(*bytes));
      *bytes = Bytes{};
    }
    return false;
  }
  if (!job.has_current_file()) {
    job.stream.reset();
    return true;
  }
  if (job.stream) return false;
  const std::string base = *job.local_path();
  const std::string name = job.files[static_cast<std::size_t>(job.file_num)].name;
  Result<int> opened = make_error("background task failed");
  if (auto ran = io.run_blocking([&] { opened = open_for_reading(base, name); }); !ran) {
    opened = make_error("background task failed");
  }
  if (!opened) {
    job.file_num += 1;
    job.file_confirmed = false;
    job.file_is_waiting = false;
    return std::unexpected(opened.error());
  }
  job.stream = JobStream::file(*opened);
  job.file_confirmed = false;
  job.file_is_waiting = false;
  return false;
}

Result<std::pair<std::uint64_t, std::uint64_t>> transfer_job_file_digest(TransferJob& job,
                                                                         ReadJobsIo& io) {
  if (!job.stream) return make_error("file is None");
  if (job.stream->is_memory()) return make_error("No digest for buf stream");
  struct stat info {};
  int error = 0;
  const int fd = job.stream->fd();
  if (auto ran = io.run_blocking([&] { error = ::fstat(fd, &info) == 0 ? 0 : errno; }); !ran) {
    return make_error("background task failed");
  }
  if (error != 0) return std::unexpected(system_error(error));
  if (info.st_mtim.tv_nsec < 0 || info.st_mtim.tv_nsec >= 1000000000) {
    return make_error("invalid timestamp");
  }
  // A file dated before 1970 goes out as dated 0, as its listing shows it; refusing it would
  // leave it behind and end the peer's whole download.
  const auto modified =
      info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtim.tv_sec);
  return std::pair<std::uint64_t, std::uint64_t>(modified,
                                                 static_cast<std::uint64_t>(info.st_size));
}

Result<std::optional<vqz::FileTransferBlock>> transfer_job_read_block(TransferJob& job,
                                                                      ReadJobsIo& io) {
  if (job.type == TransferJobType::Generic && job.enable_overwrite_detection &&
      !job.file_confirmed) {
    return std::nullopt;
  }
  const std::int32_t file_num = job.file_num;
  const bool is_path = job.local_path() != nullptr;
  if (is_path && !job.has_current_file()) {
    job.stream.reset();
    return std::nullopt;
  }
  if (!job.stream) return make_error("data stream is None");
  const bool compress = is_path && !is_sent_uncompressed(compression_rule_name(job));
  // Print data in memory is read here; a file through the io, which may have read it ahead.
  auto read =
      job.stream->is_memory()
          ? read_file_block([&job](std::span<std::uint8_t> out) { return job.stream->read(out); },
                            compress, io)
          : io.read_file_data(job, compress);
  if (!read) {
    job.file_num += 1;
    leave_file(job);
    return std::unexpected(read.error());
  }
  if (read->size > 0) {
    job.finished_size += read->size;
    job.transferred += read->data.size();
    vqz::FileTransferBlock block;
    block.id = job.id;
    block.file_num = file_num;
    block.data = std::move(read->data);
    block.compressed = read->compressed;
    return block;
  }
  if (!is_path) {
    job.stream.reset();
    return std::nullopt;
  }
  job.file_num += 1;
  leave_file(job);
  vqz::FileTransferBlock end;
  end.id = job.id;
  end.file_num = file_num;
  return end;
}

Result<FileBlockData> read_file_block(const BlockRead& read, bool compress, ReadJobsIo& io) {
  // Reused storage is filled over what it held; only room it never had is cleared.
  std::vector<std::uint8_t> buffer = io.take_block_storage();
  buffer.resize(kBlockSize);
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = read(std::span(buffer).subspan(filled));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    filled += *got;
  }
  FileBlockData block;
  block.size = filled;
  if (filled == 0) return block;
  buffer.resize(filled);
  if (compress) {
    auto packed = io.compress(buffer);
    if (!packed.empty() && packed.size() < buffer.size()) {
      block.data = base::proto::Bytes::from_vector(std::move(packed));
      block.compressed = true;
      return block;
    }
  }
  block.data = io.share_block(std::move(buffer));
  return block;
}

vqz::Message file_error_message(std::int32_t id, std::string error, std::int32_t file_num) {
  vqz::FileTransferError body;
  body.id = id;
  body.error = std::move(error);
  body.file_num = file_num;
  vqz::FileResponse response;
  response.set_error(std::move(body));
  return response_message(std::move(response));
}

vqz::Message file_done_message(std::int32_t id, std::int32_t file_num) {
  vqz::FileTransferDone body;
  body.id = id;
  body.file_num = file_num;
  vqz::FileResponse response;
  response.set_done(std::move(body));
  return response_message(std::move(response));
}

std::optional<TransferJob> remove_job(std::int32_t id, std::vector<TransferJob>& jobs) {
  const auto found =
      std::find_if(jobs.begin(), jobs.end(), [id](const TransferJob& job) { return job.id == id; });
  if (found == jobs.end()) return std::nullopt;
  TransferJob job = std::move(*found);
  jobs.erase(found);
  return job;
}

bool read_jobs_ready(const std::vector<TransferJob>& jobs) {
  const auto asks_first = [](const TransferJob& job) {
    return job.type == TransferJobType::Generic && job.enable_overwrite_detection &&
           !job.file_confirmed;
  };
  bool served = false;
  for (const auto& job : jobs) {
    if (job.is_last_job) continue;
    const bool is_path = job.local_path() != nullptr;
    if (!served) {
      served = true;
      if (!asks_first(job) || !job.file_is_waiting) return true;
      continue;
    }
    if (is_path && job.has_current_file() && asks_first(job) && !job.file_is_waiting) return true;
  }
  return false;
}

Result<std::string> handle_read_jobs(std::vector<TransferJob>& jobs, ReadJobsIo& io) {
  // First pass: open every job's current file and send the digests that are due.
  for (auto& job : jobs) {
    if (job.is_last_job) continue;
    Result<void> step = [&]() -> Result<void> {
      auto done = transfer_job_init_stream(job, io);
      if (!done) return std::unexpected(done.error());
      if (*done || job.type != TransferJobType::Generic || !job.enable_overwrite_detection ||
          job.file_confirmed || job.file_is_waiting) {
        return {};
      }
      auto digest = transfer_job_file_digest(job, io);
      if (!digest) {
        // A file whose comparison data cannot be taken is reported and passed over, as one that
        // cannot be opened: asking again in every step would only repeat the error.
        if (job.local_path() != nullptr) {
          job.file_num += 1;
          leave_file(job);
        }
        return std::unexpected(digest.error());
      }
      vqz::FileTransferDigest body;
      body.id = job.id;
      body.file_num = job.file_num;
      body.last_modified = digest->first;
      body.file_size = digest->second;
      body.is_resume = job.is_resume;
      vqz::FileResponse response;
      response.set_digest(std::move(body));
      auto message = response_message(std::move(response));
      const std::string text = base::proto::debug_string(message);
      if (auto sent = io.send(std::move(message)); !sent) return sent;
      log_line(LogLevel::kInfo, "id: " + std::to_string(job.id) +
                                    ", file_num: " + std::to_string(job.file_num) +
                                    ", digest message is sent. waiting for confirm. msg: " + text);
      job.file_is_waiting = true;
      return {};
    }();
    if (!step) {
      if (auto sent = io.send(file_error_message(job.id, step.error().message(), job.file_num));
          !sent) {
        return std::unexpected(sent.error());
      }
    }
  }

  // Second pass: only the first job not marked last reads.
  std::string status;
  std::vector<std::int32_t> finished;
  const auto served = std::find_if(jobs.begin(), jobs.end(),
                                   [](const TransferJob& job) { return !job.is_last_job; });
  if (served == jobs.end()) return status;
  TransferJob& job = *served;
  const bool is_path = job.local_path() != nullptr;
  // A file that failed in the first pass has moved the job on: its next file opens next step.
  if (is_path && job.has_current_file() && !job.stream) return status;
  auto block = transfer_job_read_block(job, io);
  Result<void> sent;
  if (!block) {
    sent = io.send(file_error_message(job.id, block.error().message(), job.file_num));
  } else if (*block) {
    vqz::FileResponse response;
    response.set_block(std::move(**block));
    sent = io.send(response_message(std::move(response)));
  } else if (!(job.enable_overwrite_detection && (job.file_confirmed || job.file_is_waiting)) &&
             !(is_path && job.has_current_file())) {
    // Complete only when no file remains: a file that failed leaves the others to send.
    status = job_status_json(job, true, false, "");
    finished.push_back(job.id);
    if (auto skipped = transfer_job_skipped_text(job)) {
      status = job_status_json(job, false, false, *skipped);
      sent = io.send(file_error_message(job.id, *skipped, job.file_num));
    } else {
      sent = io.send(file_done_message(job.id, job.file_num));
    }
  }
  if (!sent) return std::unexpected(sent.error());
  for (const auto id : finished) remove_job(id, jobs);
  return status;
}

}  // namespace base::fs
