/*
 * Appends formatted log records to one current file and renames that file away when the local day
 * changes or it outgrows its limit. open() prepares the folder, sets aside a leftover current file
 * and opens a new one; after that each record passes through sink_it_, which reopens or rotates
 * before it writes. fd_, size_, started_ and started_day_ describe the open file and are set
 * together by open_current. The start time is kept until the next rotation because it becomes the
 * rotated name, and parse_rotated reads such names back to choose what to delete.
 */
#include "libs/vqz_common/log/log_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/log/log_format.h"

namespace vqz_common::log {
namespace {

namespace fs = std::filesystem;

// Local calendar day as yyyymmdd, to notice midnight.
int local_day(std::chrono::system_clock::time_point when) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // 31 December 2026 gives 20261231. The sink only asks whether two days differ, so a clock set
  // back to the previous day also counts as a change.
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// A file left by an earlier process has no start time of ours; its birth time (or, where the
// file system keeps none, its last change) stands in.
std::chrono::system_clock::time_point file_start_time(const fs::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
    return std::chrono::system_clock::now();
  // stx_mask tells which fields the file system really filled in.
  auto ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Checks the shape only, not the ranges: 2026-99-99_99-99-99 passes.
bool matches_stamp(std::string_view s) {
  // yyyy-mm-dd_HH-MM-SS
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

struct RotatedKey {
  std::string stamp;
  unsigned long long restart = 0;
  std::string name;
  bool operator<(const RotatedKey& o) const {
    // Stamps have a fixed width, so text order is time order; the counter compares as a number,
    // which puts 10 after 2.
    return std::tie(stamp, restart) < std::tie(o.stamp, o.restart);
  }
};

std::optional<RotatedKey> parse_rotated(std::string_view name, std::string_view base,
                                        std::string_view ext) {
  std::string prefix = std::string(base) + "_r";
  std::string suffix = "." + std::string(ext);
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  std::string_view middle = name.substr(prefix.size());
  // In a very short name the prefix and suffix can overlap; remove_suffix must not be asked to cut
  // more than is there.
  if (middle.size() < suffix.size()) return std::nullopt;
  middle.remove_suffix(suffix.size());
  // For the current file the middle is "CURRENT", 7 characters, so it ends here and cleanup never
  // picks it.
  if (middle.size() < 19 || !matches_stamp(middle.substr(0, 19))) return std::nullopt;
  RotatedKey key{std::string(middle.substr(0, 19)), 0, std::string(name)};
  std::string_view rest = middle.substr(19);
  if (rest.empty()) return key;
  static constexpr std::string_view kRestart = ".restart-";
  if (!rest.starts_with(kRestart)) return std::nullopt;
  rest.remove_prefix(kRestart.size());
  // At most 18 digits, so the sum below cannot overflow; "0010" becomes 10.
  if (rest.empty() || rest.size() > 18) return std::nullopt;
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    key.restart = key.restart * 10 + static_cast<unsigned>(c - '0');
  }
  return key;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // One call may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

RotatingFileSink::RotatingFileSink(LogFileOptions options)
    : spdlog::sinks::base_sink<std::mutex>(std::make_unique<RecordFormatter>()),
      options_(std::move(options)) {}

RotatingFileSink::~RotatingFileSink() { close_current(); }

base::Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(LogFileOptions options) {
  if (options.base_name.empty())
    return base::make_error("Log file base name is empty", base::ErrorKind::kInvalidData);
  // The records name peers, their addresses and IDs: the folder and its files are the owner's
  // alone, also when an older build or a loose umask made them readable to others.
  if (auto made = base::create_private_directories(options.folder); !made)
    return base::make_error(fmt::format("Failed to create log folder {}: {}",
                                        options.folder.string(), made.error().message()),
                            base::ErrorKind::kIo);
  ::chmod(options.folder.c_str(), 0700);
  std::error_code ec;
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(std::move(options)));
  // `options` has been moved from by now, so the clock comes from the sink's own copy.
  const base::Clock& clock = sink->options_.clock ? *sink->options_.clock : base::system_clock();
  auto current = sink->current_path();
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // present and gets handled.
  if (fs::symlink_status(current, ec).type() != fs::file_type::not_found) {
    sink->move_current_away(file_start_time(current));
    sink->remove_old_files();
  }
  if (auto opened = sink->open_current(clock.wall_now()); !opened)
    return std::unexpected(opened.error());
  return sink;
}

fs::path RotatingFileSink::current_path() const {
  return options_.folder / (options_.base_name + "_rCURRENT." + options_.extension);
}

bool RotatingFileSink::is_rotated_name(std::string_view file_name, std::string_view base_name,
                                       std::string_view extension) {
  return parse_rotated(file_name, base_name, extension).has_value();
}

base::Result<void> RotatingFileSink::open_current(std::chrono::system_clock::time_point started) {
  auto path = current_path();
  // O_NOFOLLOW turns a link at this name into ELOOP, handled below, and O_NONBLOCK keeps the call
  // from waiting if the name is a FIFO.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ELOOP) {
    // A link at the current file's name is nobody's log: it goes, what it points to stays.
    ::unlink(path.c_str());
    // O_EXCL accepts only a file created by this very call, so a link that reappeared after the
    // unlink makes it fail.
    fd = ::open(path.c_str(), kFlags | O_EXCL, 0600);
  }
  if (fd < 0)
    return base::make_error(
        fmt::format("Failed to open log file {}: {}", path.string(), std::strerror(errno)),
        base::ErrorKind::kIo);
  ::fchmod(fd, 0600);
  struct stat st {};
  // The file may already hold records, for instance when a rename failed, so counting starts from
  // its real size.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  fd_ = fd;
  started_ = started;
  started_day_ = local_day(started);
  return {};
}

void RotatingFileSink::close_current() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFileSink::move_current_away(std::chrono::system_clock::time_point started) {
  struct stat st {};
  if (::lstat(current_path().c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    // Put there by someone else where the folder was open to others: removed, never followed.
    ::unlink(current_path().c_str());
    return;
  }
  std::string stem = options_.base_name + "_r" + format_file_stamp(started);
  fs::path target = options_.folder / (stem + "." + options_.extension);
  std::error_code ec;
  // Tries .restart-0001, .restart-0002 and so on until a name is free, since rename would replace
  // an existing file.
  for (unsigned n = 1; fs::exists(target, ec) && n < 1'000'000; ++n)
    target = options_.folder / fmt::format("{}.restart-{:04}.{}", stem, n, options_.extension);
  fs::rename(current_path(), target, ec);
  // A file an older build wrote readable to others; a link that took its place is left as it is.
  if (ec) return;
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat moved {};
  // Checked and changed through the same descriptor, so both steps concern the same file whatever
  // happens to the name meanwhile.
  if (::fstat(fd, &moved) == 0 && S_ISREG(moved.st_mode)) ::fchmod(fd, 0600);
  ::close(fd);
}

// The order matters: the old file is renamed under its own start time before open_current
// overwrites started_, and cleanup runs last so that the file just rotated is counted. If the
// rename fails, open_current goes on appending to the same file.
void RotatingFileSink::rotate(std::chrono::system_clock::time_point now) {
  close_current();
  move_current_away(started_);
  // When the new file cannot be opened the next record tries again; nothing else can be told.
  (void)open_current(now);
  remove_old_files();
}

void RotatingFileSink::remove_old_files() {
  std::vector<RotatedKey> rotated;
  std::error_code ec;
  for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (auto key = parse_rotated(name, options_.base_name, options_.extension))
      rotated.push_back(std::move(*key));
  }
  // Also keeps the unsigned subtraction below from wrapping. With 115 files and 90 to keep, the
  // first 25 in sorted order go.
  if (rotated.size() <= options_.keep_rotated) return;
  std::sort(rotated.begin(), rotated.end());
  size_t excess = rotated.size() - options_.keep_rotated;
  for (size_t i = 0; i < excess; ++i) fs::remove(options_.folder / rotated[i].name, ec);
}

// base_sink calls this with its mutex held, so the members need no further locking and records
// from different threads do not mix.
void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (fd_ < 0) {
    if (!open_current(msg.time)) return;
  } else if (local_day(msg.time) != started_day_ || size_ > options_.max_bytes) {
    rotate(msg.time);
    if (fd_ < 0) return;
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (write_all(fd_, formatted.data(), formatted.size())) size_ += formatted.size();
}

// Each record was already handed to the kernel by write(), so nothing waits here; no sync to disk
// is attempted.
void RotatingFileSink::flush_() {}

}  // namespace vqz_common::log
