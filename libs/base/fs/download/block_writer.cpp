#include "libs/base/fs/download/block_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "libs/base/fs/download/beneath.h"
#include "libs/base/fs/download/confirm.h"
#include "libs/base/fs/download/resume_record.h"
#include "libs/base/fs/file_name.h"

namespace base::fs::download {
namespace {

constexpr const char* kOverwrite = "download overwrite requires confirmation";

// ENOENT: absent; found: present; anything else (a link on the way, a name leaving the folder) is
// returned.
Result<bool> probe(int folder, const std::string& relative) {
  auto fd = open_beneath(folder, relative, O_PATH, 0);
  if (fd) return true;
  if (fd.error().kind() == ErrorKind::kNotFound) return false;
  return std::unexpected(fd.error());
}

Result<void> unlink_beneath(int folder, const std::string& relative) {
  std::string parent = ".";
  std::string leaf = relative;
  if (const auto slash = relative.rfind('/'); slash != std::string::npos) {
    parent = relative.substr(0, slash);
    leaf = relative.substr(slash + 1);
  }
  auto dir = open_beneath(folder, parent, O_PATH | O_DIRECTORY, 0);
  if (!dir) {
    if (dir.error().kind() == ErrorKind::kNotFound) return {};
    return std::unexpected(dir.error());
  }
  if (::unlinkat(dir->get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(system_error_text(errno));
  }
  return {};
}

// Makes every missing folder on the way to `relative`'s parent, each below the last, no links.
Result<void> make_parents(int folder, const std::string& relative) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    if (slash == std::string::npos) return {};
    const std::string part = relative.substr(0, slash);
    start = slash + 1;
    if (part.empty() || part.back() == '/') continue;
    auto dir = open_beneath(folder, part, O_PATH | O_DIRECTORY, 0);
    if (dir) continue;
    if (dir.error().kind() != ErrorKind::kNotFound) return std::unexpected(dir.error());
    std::string parent = ".";
    std::string leaf = part;
    if (const auto s = part.rfind('/'); s != std::string::npos) {
      parent = part.substr(0, s);
      leaf = part.substr(s + 1);
    }
    auto above = open_beneath(folder, parent, O_PATH | O_DIRECTORY, 0);
    if (!above) return std::unexpected(above.error());
    if (::mkdirat(above->get(), leaf.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(system_error_text(errno));
    }
  }
}

// A new staging file: an old one (or a link planted in its place) goes first.
Result<UniqueFd> create_staging(int folder, const std::string& relative) {
  if (auto removed = unlink_beneath(folder, relative); !removed) {
    return std::unexpected(removed.error());
  }
  return open_beneath(folder, relative, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

// The folder of a job's entry; a missing destination folder is made first when `create` is set
// (it is the local user's choice).
Result<BeneathPath> entry_folder(const std::string& base, const std::string& name, bool create) {
  if (create) {
    std::error_code ignored;
    const std::filesystem::path folder =
        name.empty() ? std::filesystem::path(base).parent_path() : std::filesystem::path(base);
    if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  }
  return open_folder_for(base, name);
}

Result<void> write_data(TransferJob& job, const vqz::FileTransferBlock& block,
                        const Decompress& decompress) {
  const std::span<const std::uint8_t> received(block.data.data(), block.data.size());
  std::vector<std::uint8_t> inflated;
  std::span<const std::uint8_t> data = received;
  if (block.compressed) {
    auto out = decompress ? decompress(received) : make_error("no decompressor");
    if (!out || (out->empty() && !received.empty())) {
      return make_error("block does not decompress", ErrorKind::kInvalidData);
    }
    inflated = std::move(*out);
    data = inflated;
  }
  if (auto written = stream_write_all(*job.stream, data); !written) return written;
  job.finished_size += data.size();
  job.transferred += received.size();
  return {};
}

// A file of a job that is not a download failed: it is left as it is, and the job's end reports
// the failure.
void fail_file(TransferJob& job, std::int32_t file_num, const Error& error) {
  job.stream.reset();
  job.failed_file = std::pair(file_num, error);
  if (!job.unfinished) job.unfinished = error;
}

void make_shareable(TransferJob& job) {
  if (job.stream && !job.stream->is_memory()) {
    ::fchmod(job.stream->fd(), 0666 & ~current_umask());
  }
}

Result<void> open_ordinary(TransferJob& job, std::int32_t file_num) {
  // Only a file this job opened is finished: a ".download" it never wrote (left behind, or
  // planted) is not moved over the target.
  // A previous file that could not be finished has logged its failure and is kept for the
  // job's end.
  if (job.stream) (void)finish_current_file(job);
  job.file_num = file_num;
  const std::string& base = *job.local_path();
  if (job.type == TransferJobType::Printer) {
    const int fd =
        ::open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    job.stream = JobStream::file(fd);
    return {};
  }
  const std::string& name = job.files[static_cast<std::size_t>(file_num)].name;
  if (auto checked = join_checked_name(base, name); !checked) {
    return std::unexpected(checked.error());
  }
  auto place = entry_folder(base, name, true);
  if (!place) return std::unexpected(place.error());
  const int folder = place->folder.get();
  if (auto made = make_parents(folder, place->relative); !made)
    return std::unexpected(made.error());
  if (auto removed = unlink_beneath(folder, place->relative + ".digest"); !removed) {
    return removed;
  }
  auto staging = create_staging(folder, place->relative + ".download");
  if (!staging) return std::unexpected(staging.error());
  job.stream = JobStream::file(staging->release());
  (void)write_resume_record(folder, place->relative + ".digest",
                            resume_record_json(job.digest_size, job.digest_modified).dump());
  return {};
}

Result<void> open_download(TransferJob& job, std::int32_t file_num) {
  const std::string* base = job.local_path();
  if (base == nullptr) return make_error("download destination is not a file path");
  const std::string& name = job.files[static_cast<std::size_t>(file_num)].name;
  if (auto checked = check_download_destination(*base, name); !checked) {
    return std::unexpected(checked.error());
  }
  const auto* confirmed = std::get_if<Confirmed>(&job.download_confirmation);
  const bool applies = confirmed != nullptr && confirmed->file_num == file_num;
  const std::uint32_t offset = applies ? confirmed->offset_blk : 0;

  auto place = entry_folder(*base, name, !(applies && offset != 0));
  bool target = false, staging = false, record = false;
  const std::string t = place ? place->relative : std::string();
  const std::string s = t + ".download";
  const std::string r = t + ".digest";
  if (place) {
    auto has_t = probe(place->folder.get(), t);
    if (!has_t) return std::unexpected(has_t.error());
    target = *has_t;
    if (!target) {
      auto has_s = probe(place->folder.get(), s);
      if (!has_s) return std::unexpected(has_s.error());
      staging = *has_s;
      if (!staging) {
        auto has_r = probe(place->folder.get(), r);
        if (!has_r) return std::unexpected(has_r.error());
        record = *has_r;
      }
    }
  } else if (place.error().kind() != ErrorKind::kNotFound) {
    return std::unexpected(place.error());
  }
  if ((target || staging || record) && !applies) return make_error(kOverwrite);

  if (applies && offset != 0) {
    if (target) return make_error(kOverwrite);
    if (!place) return std::unexpected(place.error());
    const int folder = place->folder.get();
    auto rfd = open_beneath(folder, r, O_PATH, 0);
    if (!rfd) return std::unexpected(rfd.error());
    struct stat st {};
    if (::fstat(rfd->get(), &st) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return make_error("download resume metadata is not a regular file");
    auto sfd = open_beneath(folder, s, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!sfd) {
      // Opening a folder for writing fails with the system's text: say what it is instead.
      if (auto seen = open_beneath(folder, s, O_PATH | O_NOFOLLOW, 0); seen) {
        struct stat kind {};
        if (::fstat(seen->get(), &kind) == 0 && !S_ISREG(kind.st_mode)) {
          return make_error("download resume staging path is not a regular file");
        }
      }
    }
    if (!sfd) return std::unexpected(sfd.error());
    if (::fstat(sfd->get(), &st) != 0) return std::unexpected(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) {
      return make_error("download resume staging path is not a regular file");
    }
    if (st.st_nlink != 1)
      return make_error("hard-linked download resume staging file is not allowed");
    if (static_cast<std::uint64_t>(st.st_size) != offset) {
      return make_error("download resume offset does not match staging file size");
    }
    if (::lseek(sfd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return std::unexpected(system_error_text(errno));
    }
    const int flags = ::fcntl(sfd->get(), F_GETFL);
    if (flags >= 0) ::fcntl(sfd->get(), F_SETFL, flags & ~O_NONBLOCK);
    job.file_num = file_num;
    job.stream = JobStream::file(sfd->release());
    job.finished_size += offset;
    job.transferred += offset;
    return {};
  }

  if (!place) return std::unexpected(place.error());
  const int folder = place->folder.get();
  if (auto made = make_parents(folder, t); !made) return std::unexpected(made.error());
  auto sfd = create_staging(folder, s);
  if (!sfd) return std::unexpected(sfd.error());
  job.file_num = file_num;
  job.stream = JobStream::file(sfd->release());
  return write_resume_record(folder, r,
                             resume_record_text_size_first(job.digest_size, job.digest_modified));
}

}  // namespace

unsigned current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

Result<void> remove_file_if_exists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(system_error_text(errno));
  }
  return {};
}

Result<void> finish_current_file(TransferJob& job) {
  make_shareable(job);
  if (std::holds_alternative<NotDownload>(job.download_confirmation)) {
    // A file the disk did not take whole is not a received file, whatever its finish gives.
    std::optional<Error> unsynced;
    if (job.stream && !job.stream->is_memory() && ::fsync(job.stream->fd()) != 0) {
      unsynced = system_error_text(errno);
    }
    auto finished = transfer_job_finish_file(job);
    if (job.stream && !job.stream->is_memory()) job.stream.reset();
    if (finished && unsynced) finished = std::unexpected(*unsynced);
    if (!finished && !job.unfinished) job.unfinished = finished.error();
    return finished;
  }
  auto finished = transfer_job_finish_download(job);
  job.stream.reset();
  return finished;
}

Result<void> finish_write_job(TransferJob& job) {
  if (job.stream) {
    if (auto finished = finish_current_file(job); !finished) return finished;
  }
  if (job.unfinished) return std::unexpected(*job.unfinished);
  return {};
}

Result<void> download_job_run(TransferJob& job, vqz::FileTransferBlock block,
                              const Decompress& decompress) {
  if (block.id != job.id) return make_error("Wrong id");
  const bool inside =
      block.file_num >= 0 && static_cast<std::size_t>(block.file_num) < job.files.size();
  if (std::holds_alternative<NotDownload>(job.download_confirmation)) {
    if (std::holds_alternative<Bytes>(job.data_source)) {
      if (!job.stream) {
        job.stream = JobStream::memory(std::get<Bytes>(job.data_source));
        // Print data is held in memory up to its announced size, never beyond the cap.
        if (job.total_size > 0 && job.total_size < kPrinterMemoryCap) {
          job.stream->set_memory_limit(job.total_size);
        }
      }
      return write_data(job, block, decompress);
    }
    if (!inside) return make_error("Wrong file number");
    if (job.failed_file && job.failed_file->first == block.file_num) {
      return std::unexpected(job.failed_file->second);
    }
    if (!(block.file_num == job.file_num && job.stream)) {
      if (auto opened = open_ordinary(job, block.file_num); !opened) {
        fail_file(job, block.file_num, opened.error());
        return opened;
      }
    }
    auto written = write_data(job, block, decompress);
    if (!written) fail_file(job, block.file_num, written.error());
    return written;
  }
  if (!inside) return make_error("Wrong file number");
  if (!(block.file_num == job.file_num && job.stream)) {
    if (job.stream) {
      if (auto finished = finish_current_file(job); !finished) return finished;
    }
    if (auto opened = open_download(job, block.file_num); !opened) return opened;
  }
  return write_data(job, block, decompress);
}

}  // namespace base::fs::download
