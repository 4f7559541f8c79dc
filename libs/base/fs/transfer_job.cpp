/*
 * Builds transfer job records, lists the files they send, and finishes or discards the files they
 * receive. A read job gets its file list and total at construction, while a write job gets them
 * through install_received_file_list, which checks the names first. From then on file_num selects
 * the current entry of files. A received file is completed by renaming its ".download" companion
 * over the target, and the state of download_confirmation decides which of the two finishing
 * functions does so. Directory walks, bounded or not, go through one internal function, and the
 * JSON functions share one object builder.
 */
#include "libs/base/fs/transfer_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "libs/base/fs/file_name.h"
#include "libs/base/utf8_text.h"

namespace base::fs {
namespace {

std::atomic<LogHook> g_log_hook{nullptr};

// Turns an errno value into an Error. A missing file gets a kind of its own and other codes become
// kIo, so callers can tell "not there" from a real failure without reading the message.
Error system_error(int error) {
  return Error(std::system_category().message(error),
               error == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

// Adds a slash only where one is needed: "/" and "x" give "/x", "/a" and "x" give "/a/x", and an
// empty folder gives the bare name.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Clamps times before 1970 to 0. A plain cast would turn -1 into 18446744073709551615, a date in
// the far future. The nanoseconds are dropped.
uint64_t seconds_since_epoch(const struct timespec& time) {
  return time.tv_sec < 0 ? 0 : static_cast<uint64_t>(time.tv_sec);
}

// The folder that holds entry `name` of a job writing below `base`, opened through descriptors:
// `base` as the user chose it, the folders below it beneath it following no link; and the
// entry's last component. An empty name is `base` itself, held by its parent.
struct EntryFolder {
  // Owned by this struct and closed by its destructor, so callers can return early at any point
  // after open_entry_folder. Copying is deleted because two owners would close the same descriptor
  // twice.
  int fd = -1;
  std::string leaf;
  EntryFolder() = default;
  EntryFolder(const EntryFolder&) = delete;
  EntryFolder& operator=(const EntryFolder&) = delete;
  ~EntryFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Splits the path into a top that is opened as given, folders resolved below it by the kernel, and
// a leaf that is not opened at all. Callers then use the leaf with the *at system calls on out.fd.
// For name "x/y/z" the top is `base`, the parent "x/y" and the leaf "z". On failure out.fd stays
// -1, though out.leaf may already be set.
Result<void> open_entry_folder(const std::string& base, std::string_view name, EntryFolder& out) {
  std::string top;
  std::string relative;
  if (name.empty()) {
    // With no name, `base` itself is the entry, so its parent becomes the top. Trailing slashes go
    // first, or the leaf would come out empty: "/a/b/" gives top "/a" and leaf "b", "/x" gives "/"
    // and "x", and "f" gives "." and "f". The path "/" leaves an empty leaf and is refused below.
    std::string whole = base;
    while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    const auto slash = whole.rfind('/');
    top = slash == std::string::npos ? "." : (slash == 0 ? "/" : whole.substr(0, slash));
    relative = slash == std::string::npos ? whole : whole.substr(slash + 1);
  } else {
    top = base;
    relative = std::string(name);
  }
  const auto slash = relative.rfind('/');
  out.leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // The leaf is later used as a file name and extended with ".download" and ".digest", so it has
  // to name an entry of the folder. A NUL byte is refused because c_str() would end the name
  // there, and the system would then act on a shorter name than the one examined.
  if (out.leaf.empty() || out.leaf == "." || out.leaf == ".." ||
      relative.find('\0') != std::string::npos) {
    return std::unexpected(system_error(EINVAL));
  }
  // This open follows links, since the top is the user's own choice of folder. The stricter rules
  // apply only to what comes below it.
  const int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(system_error(errno));
  // A name without a slash lies directly in the top folder, so that descriptor is handed over to
  // `out` and must not be closed here.
  if (slash == std::string::npos) {
    out.fd = folder;
    return {};
  }
  const std::string parent = relative.substr(0, slash);
  // The structure has to start zeroed: openat2 rejects a mode without a creating flag, as well as
  // unknown bits in its fields.
  open_how how{};
  // O_PATH is enough, as the descriptor serves only as the starting point for calls such as
  // renameat and is never read.
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // The kernel applies both limits while it resolves the path, so a folder replaced by a link
  // during the walk makes the open fail instead of leading outside the top.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = -1;
  // Besides interruption, openat2 reports EAGAIN when a rename or mount happening meanwhile keeps
  // it from deciding whether ".." stays beneath the top. Both are worth repeating.
  do {
    fd = ::syscall(SYS_openat2, folder, parent.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(folder);
  if (fd < 0) return std::unexpected(system_error(error));
  out.fd = static_cast<int>(fd);
  return {};
}

// Sets the modification time of `leaf` in `folder` itself (never a link's target), keeping its
// access time. The peer's unsigned seconds past the range of time_t are its latest time (the
// file system keeps what it can of that), not a wrapped date before 1970.
int set_modified_time_at(int folder, const std::string& leaf, uint64_t seconds) {
  constexpr auto kLatest = static_cast<uint64_t>(std::numeric_limits<time_t>::max());
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(std::min(seconds, kLatest));
  times[1].tv_nsec = 0;
  // Returns 0, or -1 with errno set. The caller decides whether a failure matters, and has to read
  // errno before making another call.
  return ::utimensat(folder, leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Uses stat, so a link to a folder counts as a folder. A dangling link, or a path that cannot be
// examined, counts as not being one.
bool is_dir_following(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void set_log_hook(LogHook hook) { g_log_hook.store(hook); }

void log_line(LogLevel level, std::string_view text) {
  // The hook is loaded once into a local. Testing and calling the global separately would let
  // another thread clear it in between, and the call would go through a null pointer.
  if (const auto hook = g_log_hook.load()) hook(level, kLogTarget, text);
}

// ---- Data source ----------------------------------------------------------------------------

std::string data_source_debug_text(const DataSource& source) {
  if (const auto* path = std::get_if<LocalPath>(&source)) return "File: " + utf8_lossy(path->path);
  return "Bytes";
}

std::string data_source_path_text(const DataSource& source) {
  if (const auto* path = std::get_if<LocalPath>(&source)) return utf8_lossy(path->path);
  return {};
}

const std::string* TransferJob::local_path() const {
  const auto* path = std::get_if<LocalPath>(&data_source);
  return path ? &path->path : nullptr;
}

// ---- Stream ---------------------------------------------------------------------------------

JobStream JobStream::file(int fd) {
  // The stream takes ownership of `fd` and closes it when destroyed. The descriptor must not be
  // negative, because is_memory() tells the two kinds of stream apart by that alone.
  JobStream stream;
  stream.fd_ = fd;
  return stream;
}

JobStream JobStream::memory(Bytes bytes) {
  // The cursor comes along with the bytes, so reading or writing goes on from where the buffer was
  // left rather than from its start.
  JobStream stream;
  stream.bytes_ = std::move(bytes);
  return stream;
}

// The source gives up its descriptor and keeps -1, so its destructor closes nothing. From then on
// it counts as an in-memory stream.
JobStream::JobStream(JobStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      bytes_(std::move(other.bytes_)),
      memory_limit_(other.memory_limit_) {}

JobStream& JobStream::operator=(JobStream&& other) noexcept {
  // Without this test, assigning a stream to itself would close the very descriptor it is meant to
  // keep. For any other source, the descriptor held so far is closed before the new one is taken
  // over.
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    bytes_ = std::move(other.bytes_);
    memory_limit_ = other.memory_limit_;
  }
  return *this;
}

JobStream::~JobStream() { close_fd(); }

void JobStream::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 keeps a second call from closing a number the system may since have given to
  // another file.
  fd_ = -1;
}

Result<std::size_t> JobStream::read(std::span<std::uint8_t> out) {
  if (is_memory()) {
    if (bytes_.cursor >= bytes_.data.size()) return 0;
    // Copies what is left when that is less than was asked for: with 10 bytes, the cursor at 8 and
    // room for 4, it copies 2 and moves the cursor to 10, and the next call returns 0.
    const std::size_t count = std::min(out.size(), bytes_.data.size() - bytes_.cursor);
    std::memcpy(out.data(), bytes_.data.data() + bytes_.cursor, count);
    bytes_.cursor += count;
    return count;
  }
  while (true) {
    const ssize_t got = ::read(fd_, out.data(), out.size());
    // May be fewer bytes than asked for without being the end of the file, so a caller that needs
    // a full block has to call again.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
}

Result<void> JobStream::write_all(std::span<const std::uint8_t> data) {
  if (is_memory()) {
    // The limit applies to the position after the write, not to the size of one block, and it is
    // tested before the buffer changes, so a refused write leaves both the data and the cursor
    // alone.
    const uint64_t end = static_cast<uint64_t>(bytes_.cursor) + data.size();
    if (end > memory_limit_) {
      return make_error("print data exceeds its announced size", ErrorKind::kInvalidData);
    }
    // The buffer grows only when the write passes its end. With 10 bytes and the cursor at 2,
    // writing 4 replaces bytes 2 to 5, and the buffer stays 10 bytes long.
    if (bytes_.data.size() < end) bytes_.data.resize(end);
    std::memcpy(bytes_.data.data() + bytes_.cursor, data.data(), data.size());
    bytes_.cursor = end;
    return {};
  }
  return write_fd_all(fd_, data);
}

// Each round offers the part not yet accepted: if 6 of 10 bytes go through, the next call gets the
// last 4. Whatever was written before a failure stays in the file. A `write_call` handed in has to
// set errno when it returns a negative value, as that is what is read here.
Result<void> write_fd_all(int fd, std::span<const std::uint8_t> data, WriteCall write_call) {
  std::size_t done = 0;
  while (done < data.size()) {
    const long put = write_call != nullptr ? write_call(fd, data.data() + done, data.size() - done)
                                           : ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (put == 0) return make_error("failed to write whole buffer", ErrorKind::kIo);
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// ---- Constructors ---------------------------------------------------------------------------

namespace {

// Sets what read and write jobs have in common. The remaining fields keep their defaults: no
// files, no stream, zero counters and NotDownload.
TransferJob job_from(std::int32_t id, TransferJobType type, std::string remote,
                     DataSource data_source, std::int32_t file_num, bool show_hidden,
                     bool is_remote, bool enable_overwrite_detection) {
  TransferJob job;
  job.id = id;
  job.type = type;
  job.remote = std::move(remote);
  job.data_source = std::move(data_source);
  job.file_num = file_num;
  job.show_hidden = show_hidden;
  job.is_remote = is_remote;
  job.enable_overwrite_detection = enable_overwrite_detection;
  return job;
}

}  // namespace

Result<TransferJob> transfer_job_new_read_listed(std::int32_t id, TransferJobType type,
                                                 std::string remote, std::string path,
                                                 std::vector<vqz::FileEntry> files,
                                                 std::int32_t file_num, bool show_hidden,
                                                 bool is_remote, bool enable_overwrite_detection) {
  // The path is wrapped before it is checked so that the log line also appears for a path that is
  // refused. The logged text replaces invalid UTF-8.
  DataSource source = LocalPath{std::move(path)};
  log_line(LogLevel::kInfo, "new read " + data_source_debug_text(source));
  if (!utf8_valid(std::get<LocalPath>(source).path)) {
    return make_error("Invalid path", ErrorKind::kInvalidData);
  }
  uint64_t total = 0;
  for (const auto& entry : files) total += entry.size;
  auto job = job_from(id, type, std::move(remote), std::move(source), file_num, show_hidden,
                      is_remote, enable_overwrite_detection);
  job.files = std::move(files);
  job.total_size = total;
  return job;
}

Result<TransferJob> transfer_job_new_read(std::int32_t id, TransferJobType type, std::string remote,
                                          DataSource data_source, std::int32_t file_num,
                                          bool show_hidden, bool is_remote,
                                          bool enable_overwrite_detection) {
  log_line(LogLevel::kInfo, "new read " + data_source_debug_text(data_source));
  std::vector<vqz::FileEntry> files;
  uint64_t total = 0;
  // `path` and `bytes` refer into `data_source`, so the listing and the total have to be finished
  // before the source is moved into the job.
  if (const auto* path = std::get_if<LocalPath>(&data_source)) {
    if (!utf8_valid(path->path)) return make_error("Invalid path", ErrorKind::kInvalidData);
    auto listed = list_files_recursive(path->path, show_hidden);
    if (!listed) return std::unexpected(listed.error());
    files = std::move(*listed);
    for (const auto& entry : files) total += entry.size;
  } else {
    const auto& bytes = std::get<Bytes>(data_source);
    // The whole buffer counts, whatever its cursor. The file list stays empty, so
    // has_current_file() is false for such a job.
    total = bytes.data.size();
  }
  auto job = job_from(id, type, std::move(remote), std::move(data_source), file_num, show_hidden,
                      is_remote, enable_overwrite_detection);
  job.files = std::move(files);
  job.total_size = total;
  return job;
}

TransferJob transfer_job_new_write(std::int32_t id, TransferJobType type, std::string remote,
                                   DataSource data_source, std::int32_t file_num, bool show_hidden,
                                   bool is_remote, bool enable_overwrite_detection) {
  log_line(LogLevel::kInfo, "new write " + data_source_debug_text(data_source));
  auto job = job_from(id, type, std::move(remote), std::move(data_source), file_num, show_hidden,
                      is_remote, enable_overwrite_detection);
  // This state routes the job through transfer_job_finish_download, which will not replace an
  // existing file unasked. Other write jobs stay NotDownload and are finished by
  // transfer_job_finish_file.
  if (type == TransferJobType::Generic && is_remote) job.download_confirmation = Unconfirmed{};
  return job;
}

// ---- Listings -------------------------------------------------------------------------------

Result<vqz::FileDirectory> read_dir_listing(const std::string& path, bool include_hidden) {
  vqz::FileDirectory listing;
  // A path that is not UTF-8 is left out of the result but still opened as given.
  listing.path = utf8_valid(path) ? path : std::string();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(system_error(errno));
  while (true) {
    errno = 0;
    const struct dirent* item = ::readdir(dir);
    if (item == nullptr) break;
    const std::string name = item->d_name;
    if (name.empty() || name == "." || name == ".." || !utf8_valid(name)) continue;
    const std::string full = join(path, name);
    struct stat info {};
    // An entry that can no longer be examined, for instance because it was deleted since readdir
    // returned it, is left out instead of failing the whole listing.
    if (::lstat(full.c_str(), &info) != 0) continue;
    const bool hidden = name.front() == '.';
    if (hidden && !include_hidden) continue;
    // The type combines two looks at the entry: lstat tells whether it is a link, stat whether it
    // leads to a folder. A link to a folder becomes DirLink, and a dangling link becomes FileLink.
    const bool is_dir = is_dir_following(full);
    const bool is_link = S_ISLNK(info.st_mode);
    vqz::FileEntry entry;
    if (is_dir && is_link) {
      entry.entry_type = vqz::FileType::DirLink;
    } else if (is_dir) {
      entry.entry_type = vqz::FileType::Dir;
    } else if (is_link) {
      entry.entry_type = vqz::FileType::FileLink;
    } else {
      // Everything that is neither a folder nor a link ends up here, devices and pipes included.
      // Code that needs regular files has to test for them itself, as collect_entries does.
      entry.entry_type = vqz::FileType::File;
    }
    entry.name = name;
    entry.is_hidden = hidden;
    entry.size = entry.entry_type == vqz::FileType::File ? static_cast<uint64_t>(info.st_size) : 0;
    entry.modified_time = seconds_since_epoch(info.st_mtim);
    listing.entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return listing;
}

namespace {

bool stopped(const ListBounds& bounds) {
  // Relaxed order is enough because the flag announces no other data. It only has to become
  // visible at some point.
  return bounds.stop != nullptr && bounds.stop->load(std::memory_order_relaxed);
}

// Declared ahead because the two functions call each other, going one level deeper for each level
// of folders.
bool collect_files(const std::string& path, const std::string& prefix, bool include_hidden,
                   const ListBounds& bounds, std::vector<vqz::FileEntry>& files);

// Adds the regular files among `entries` (of the folder `path`), and those below its folders, to
// `files`; false once the walk is to end (the bound is passed or the asker has gone).
bool collect_entries(const std::string& path, const std::string& prefix,
                     std::vector<vqz::FileEntry>& entries, bool include_hidden,
                     const ListBounds& bounds, std::vector<vqz::FileEntry>& files) {
  for (auto& entry : entries) {
    // The test comes before an entry is added, so the list can grow to one past the bound: with
    // max_files 2 a third file is still added, and the next round ends the walk. That extra file
    // shows the caller that the bound was passed.
    if (stopped(bounds) || files.size() > bounds.max_files) return false;
    const std::string relative = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    // Only real folders are entered. DirLink and FileLink match neither branch, so a link pointing
    // back up the tree cannot make the walk run in circles.
    if (entry.entry_type == vqz::FileType::Dir) {
      if (!collect_files(join(path, entry.name), relative, include_hidden, bounds, files)) {
        return false;
      }
    } else if (entry.entry_type == vqz::FileType::File) {
      // Only regular files are sent: a device, pipe or socket has no content to copy and a
      // pipe would stall the reading side.
      struct stat own {};
      const std::string full = join(path, entry.name);
      if (::lstat(full.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) continue;
      // The bare name becomes the path relative to the start, such as "a/b.txt". The entry is
      // changed in place and then moved away, so the caller's listing is used up.
      entry.name = utf8_valid(relative) ? relative : std::string();
      files.push_back(std::move(entry));
    }
  }
  // Tested again because the last entry may have passed the bound with no further round to notice
  // it. The folders above have to learn of it too.
  return !stopped(bounds) && files.size() <= bounds.max_files;
}

// The same for a folder below the walk's start: one that cannot be read is passed over.
bool collect_files(const std::string& path, const std::string& prefix, bool include_hidden,
                   const ListBounds& bounds, std::vector<vqz::FileEntry>& files) {
  auto listing = read_dir_listing(path, include_hidden);
  // True means "go on": one unreadable folder does not end the walk of its neighbours.
  if (!listing) return true;
  return collect_entries(path, prefix, listing->entries, include_hidden, bounds, files);
}

Result<std::vector<vqz::FileEntry>> list_files_bounded(const std::string& path,
                                                       const std::string& prefix,
                                                       bool include_hidden,
                                                       const ListBounds& bounds) {
  struct stat info {};
  // The starting path is followed if it is a link, unlike the entries found below it.
  const bool found = ::stat(path.c_str(), &info) == 0;
  if (found && S_ISDIR(info.st_mode)) {
    auto listing = read_dir_listing(path, include_hidden);
    // Failing to read the start is an error, whereas an unreadable folder further down is passed
    // over.
    if (!listing) return std::unexpected(listing.error());
    std::vector<vqz::FileEntry> files;
    collect_entries(path, prefix, listing->entries, include_hidden, bounds, files);
    // The result of collect_entries does not say why the walk ended, so both causes are tested
    // here. A stopped walk gives an error and no partial list, while a passed bound gives a list
    // of max_files + 1 entries. That sum cannot wrap, since no size exceeds SIZE_MAX.
    if (stopped(bounds)) return make_error(kListingStopped, ErrorKind::kIo);
    if (files.size() > bounds.max_files) files.resize(bounds.max_files + 1);
    return files;
  }
  if (found && S_ISREG(info.st_mode)) {
    // The name stays empty, which stands for the path itself. check_received_file_list accepts
    // such an entry only when it is alone, and open_entry_folder resolves it to `base`.
    vqz::FileEntry entry;
    entry.entry_type = vqz::FileType::File;
    entry.size = static_cast<uint64_t>(info.st_size);
    entry.modified_time = seconds_since_epoch(info.st_mtim);
    return std::vector<vqz::FileEntry>{std::move(entry)};
  }
  return make_error("Not exists", ErrorKind::kNotFound);
}

}  // namespace

Result<std::vector<vqz::FileEntry>> list_files_under(const std::string& path,
                                                     const std::string& prefix,
                                                     bool include_hidden) {
  return list_files_bounded(path, prefix, include_hidden, ListBounds{});
}

Result<std::vector<vqz::FileEntry>> list_files_recursive(const std::string& path,
                                                         bool include_hidden) {
  return list_files_bounded(path, std::string(), include_hidden, ListBounds{});
}

Result<std::vector<vqz::FileEntry>> list_files_recursive(const std::string& path,
                                                         bool include_hidden, ListBounds bounds) {
  return list_files_bounded(path, std::string(), include_hidden, bounds);
}

// ---- Received files -------------------------------------------------------------------------

std::optional<std::string> transfer_job_target_path(const TransferJob& job, std::string_view name) {
  const std::string* base = job.local_path();
  // Starts out as a failure, so a job without a local path takes the same logging exit as a
  // refused name.
  Result<std::string> target = make_error("not a file path");
  if (base == nullptr) {
    // A job without a local path has no target on disk.
  } else if (job.type == TransferJobType::Printer) {
    target = name.empty() ? *base : join(*base, std::string(name));
  } else if (std::holds_alternative<NotDownload>(job.download_confirmation)) {
    target = join_checked_name(*base, name);
  } else {
    target = check_download_destination(*base, name);
  }
  if (!target) {
    log_line(LogLevel::kError, "Invalid file name in transfer job " + std::to_string(job.id) +
                                   ": " + target.error().message());
    return std::nullopt;
  }
  return std::move(*target);
}

Result<void> transfer_job_finish_file(TransferJob& job) {
  if (std::holds_alternative<NotDownload>(job.download_confirmation)) {
    // A print job, a job holding bytes or a file_num outside the list has nothing to rename here,
    // and that counts as success.
    if (job.type != TransferJobType::Generic || job.local_path() == nullptr ||
        !job.has_current_file()) {
      return {};
    }
    const auto& entry = job.files[static_cast<std::size_t>(job.file_num)];
    // A name refused now (a link put in its place since the file was opened, say) leaves the
    // staging file where it is: the file did not arrive.
    const auto target = join_checked_name(*job.local_path(), entry.name);
    if (!target) {
      log_line(LogLevel::kError, "Invalid file name in transfer job " + std::to_string(job.id) +
                                     ": " + target.error().message());
      return std::unexpected(target.error());
    }
    // The name was checked as a path above. The changes below go through a folder descriptor
    // instead, so replacing a parent folder after this point does not redirect them.
    EntryFolder folder;
    if (auto opened = open_entry_folder(*job.local_path(), entry.name, folder); !opened) {
      log_line(LogLevel::kError,
               "Failed to finish file " + utf8_lossy(*target) + ": " + opened.error().message());
      return opened;
    }
    ::unlinkat(folder.fd, (folder.leaf + ".digest").c_str(), 0);
    // Without the rename the file never arrived (the target is a folder, say): that is the
    // file's failure, not a finished file.
    if (::renameat(folder.fd, (folder.leaf + ".download").c_str(), folder.fd,
                   folder.leaf.c_str()) != 0) {
      // Kept at once, because building the message makes calls that may change errno.
      const int error = errno;
      auto failure = make_error("Failed to finish file " + utf8_lossy(*target) + ": " +
                                    std::error_code(error, std::generic_category()).message(),
                                ErrorKind::kIo);
      log_line(LogLevel::kError, failure.error().message());
      return failure;
    }
    // The file has already arrived at this point, so failing to set its time is not reported.
    // transfer_job_finish_download does report it.
    set_modified_time_at(folder.fd, folder.leaf, entry.modified_time);
    return {};
  }
  auto finished = transfer_job_finish_download(job);
  if (!finished) {
    log_line(LogLevel::kError, "Failed to finish download " + std::to_string(job.id) + ": " +
                                   finished.error().message());
  }
  return finished;
}

Result<void> transfer_job_finish_download(TransferJob& job) {
  // The two finishing functions hand jobs to each other on opposite states of
  // download_confirmation, so a job changes over at most once.
  if (std::holds_alternative<NotDownload>(job.download_confirmation)) {
    return transfer_job_finish_file(job);
  }
  // Without an open stream there is no current file to finish, which is a success and comes before
  // the check of file_num.
  if (!job.stream) return {};
  if (!job.has_current_file()) return make_error("Wrong file number", ErrorKind::kInvalidData);
  const std::string* base = job.local_path();
  if (base == nullptr) {
    return make_error("download destination is not a file path", ErrorKind::kInvalidData);
  }
  const auto& entry = job.files[static_cast<std::size_t>(job.file_num)];
  auto target = check_download_destination(*base, entry.name);
  if (!target) return std::unexpected(target.error());
  EntryFolder folder;
  if (auto opened = open_entry_folder(*base, entry.name, folder); !opened) return opened;
  const std::string staging = folder.leaf + ".download";
  const std::string record = folder.leaf + ".digest";
  struct stat info {};
  // The target is examined without following a link, so even a dangling link counts as an existing
  // file that needs confirmation.
  if (::fstatat(folder.fd, folder.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    const auto* confirmed = std::get_if<Confirmed>(&job.download_confirmation);
    // The confirmation has to be for exactly this file, from its start. With file_num 3, a
    // Confirmed of file 3 at offset 0 passes, while file 2 at offset 0 or file 3 at offset 4096
    // does not.
    if (confirmed == nullptr || confirmed->file_num != job.file_num || confirmed->offset_blk != 0) {
      return make_error("download overwrite requires confirmation", ErrorKind::kPermission);
    }
  } else if (errno != ENOENT) {
    return std::unexpected(system_error(errno));
  }
  if (::renameat(folder.fd, staging.c_str(), folder.fd, folder.leaf.c_str()) != 0) {
    return std::unexpected(system_error(errno));
  }
  // A missing record is normal. From here on an error is returned although the target has already
  // been replaced, so a failure does not mean that the old file is still there.
  if (::unlinkat(folder.fd, record.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(system_error(errno));
  }
  if (set_modified_time_at(folder.fd, folder.leaf, entry.modified_time) != 0) {
    return std::unexpected(system_error(errno));
  }
  return {};
}

void transfer_job_remove_download_file(TransferJob& job) {
  // A download without an open stream leaves its companions alone. Other receiving jobs go on even
  // when their stream is already closed.
  if (!std::holds_alternative<NotDownload>(job.download_confirmation) && !job.stream) return;
  if (job.type == TransferJobType::Printer || job.local_path() == nullptr ||
      !job.has_current_file()) {
    return;
  }
  const auto target =
      transfer_job_target_path(job, job.files[static_cast<std::size_t>(job.file_num)].name);
  if (!target) return;
  ::unlink((*target + ".download").c_str());
  ::unlink((*target + ".digest").c_str());
}

std::optional<std::string> transfer_job_skipped_text(const TransferJob& job) {
  if (job.file_skipped && job.files.size() == 1) return std::string("skipped");
  return std::nullopt;
}

Result<std::string> download_entry_destination(const TransferJob& job, std::size_t index) {
  if (index >= job.files.size()) return make_error("Wrong file number", ErrorKind::kInvalidData);
  const std::string* base = job.local_path();
  if (base == nullptr) {
    return make_error("download destination is not a file path", ErrorKind::kInvalidData);
  }
  return check_download_destination(*base, job.files[index].name);
}

// ---- JSON -----------------------------------------------------------------------------------

Result<nlohmann::json> write_transfer_job_json(const TransferJob& job) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = job.id;
  out["type"] = job.type == TransferJobType::Printer ? "Printer" : "Generic";
  out["remote"] = job.remote;
  const std::string* path = job.local_path();
  // Empty both for bytes and for a path that is not UTF-8. `remote` gets no such test, so invalid
  // text in it only shows up when the object is written out as text.
  out["dataSource"] = path != nullptr && utf8_valid(*path) ? *path : std::string();
  out["showHidden"] = job.show_hidden;
  out["isRemote"] = job.is_remote;
  out["isLastJob"] = job.is_last_job;
  out["isResume"] = job.is_resume;
  out["fileNum"] = job.file_num;
  out["connId"] = job.conn_id;
  out["totalSize"] = job.total_size;
  out["finishedSize"] = job.finished_size;
  out["transferred"] = job.transferred;
  out["enableOverwriteDetection"] = job.enable_overwrite_detection;
  out["fileConfirmed"] = job.file_confirmed;
  out["fileSkipped"] = job.file_skipped;
  out["fileIsWaiting"] = job.file_is_waiting;
  // Three states reach the reader: true to overwrite, false to skip, and null when no default was
  // chosen.
  out["defaultOverwriteStrategy"] = job.default_overwrite_strategy
                                        ? nlohmann::json(*job.default_overwrite_strategy)
                                        : nlohmann::json(nullptr);
  return out;
}

std::string serialize_transfer_jobs(const std::vector<TransferJob>& jobs) {
  // A job's value that cannot be written (a peer's path that is not UTF-8) is null alone, so
  // the rest of the list still reaches the window.
  auto writable = [](const nlohmann::json& value) {
    try {
      (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  };
  nlohmann::json list = nlohmann::json::array();
  for (const TransferJob& job : jobs) {
    auto value = write_transfer_job_json(job);
    // Keeps the positions in the array: if the second of three jobs cannot be written, the result
    // is an object, null and an object.
    list.push_back(value && writable(*value) ? std::move(*value) : nlohmann::json());
  }
  try {
    std::string text;
    text.reserve(128);
    text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return text;
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

std::string job_status_json(const TransferJob& job, bool done, bool cancel,
                            std::string_view error) {
  auto value = write_transfer_job_json(job);
  nlohmann::json out = value ? std::move(*value) : nlohmann::json::object();
  out["done"] = done;
  out["cancel"] = cancel;
  out["error"] = std::string(error);
  // dump throws on invalid UTF-8, which `remote` or `error` may hold. The caller then gets an
  // empty string instead of an exception.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// Works from the deepest folder up and leaves the test for emptiness to rmdir, which fails on a
// folder that still holds something. With an empty a/b/c and a file a/f, c goes, then b, and a
// stays. Only a failure to list `path` itself is returned, and failures further down are ignored.
Result<void> remove_empty_dirs(const std::string& path) {
  // Hidden entries are included, as a hidden empty folder would otherwise keep its parent from
  // being removed.
  auto listing = read_dir_listing(path, true);
  if (!listing) return std::unexpected(listing.error());
  for (const auto& entry : listing->entries) {
    const std::string full = join(path, entry.name);
    switch (entry.entry_type) {
      case vqz::FileType::Dir:
        (void)remove_empty_dirs(full);
        break;
      // unlink removes the link itself, so the file or folder it points to is untouched.
      case vqz::FileType::DirLink:
      case vqz::FileType::FileLink:
        ::unlink(full.c_str());
        break;
      default:
        break;
    }
  }
  ::rmdir(path.c_str());
  return {};
}

Result<void> check_received_file_list(const TransferJob& job,
                                      const std::vector<vqz::FileEntry>& entries) {
  // The lone nameless entry means that the local path is the file itself, so there is no name to
  // check.
  if (entries.size() == 1 && entries.front().name.empty()) return {};
  const std::string* folder = job.local_path();
  for (const auto& entry : entries) {
    if (entry.name.empty()) {
      return make_error("empty file name in multi-file transfer", ErrorKind::kInvalidData);
    }
    if (auto valid = validate_file_name(entry.name); !valid) return valid;
    // Looks at the name in relation to the folder on disk, after the name has passed on its own. A
    // job without a local path gets only the first check.
    if (folder != nullptr) {
      if (auto below = check_path_components(*folder, entry.name); !below) return below;
    }
  }
  return {};
}

Result<void> install_received_file_list(TransferJob& job, std::vector<vqz::FileEntry> entries) {
  // A confirmation refers to a file by its index in the list, so exchanging the list could make it
  // apply to a different file. An empty list may still be filled.
  if (!std::holds_alternative<NotDownload>(job.download_confirmation) && !job.files.empty()) {
    return make_error("cannot replace an accepted download file list", ErrorKind::kInvalidData);
  }
  // Every check comes before the first assignment, which is what leaves the job unchanged when a
  // list is refused.
  if (auto checked = check_received_file_list(job, entries); !checked) return checked;
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  job.files = std::move(entries);
  job.total_size = total;
  return {};
}

}  // namespace base::fs
