/*
 * Builds process records out of the per-process folders of /proc or of a folder laid out like it.
 * A snapshot walks the folder names, keeps those that are a pid and reads each through the same
 * path as a single lookup, so both give the same record. Nothing is locked and processes may end
 * at any moment, so a failed read is an ordinary outcome: it either leaves a member at its default
 * or drops the record.
 */
#include "libs/base/platform/proc_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

namespace base::platform {
namespace {

namespace fs = std::filesystem;

// The whole of a /proc file. Their size reads as 0, so it is read until the end; nothing when it
// cannot be opened (the process is gone, or the file is not ours to read).
std::optional<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // ESRCH: the process ended between open and read.
      ::close(fd);
      // What was read so far is dropped, so a caller gets a whole text or none.
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

std::string_view trim_leading(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The "Name:" and the real uid of the "Uid:" line of a status text.
void parse_status(std::string_view status, ProcessRecord& record) {
  while (!status.empty()) {
    auto end = status.find('\n');
    std::string_view line = status.substr(0, end);
    status = end == std::string_view::npos ? std::string_view() : status.substr(end + 1);
    if (line.starts_with("Name:")) {
      record.name = std::string(trim_leading(line.substr(5)));
    } else if (line.starts_with("Uid:")) {
      std::string_view value = trim_leading(line.substr(4));
      std::uint32_t uid = 0;
      // Parsing stops at the first byte that is no digit, so "1000\t0\t0\t0" gives 1000, the first
      // of the four ids. Without a leading number the uid stays unset.
      auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), uid);
      if (err == std::errc() && ptr != value.data()) record.uid = uid;
    }
  }
}

std::optional<pid_t> parse_pid(std::string_view name) {
  pid_t pid = 0;
  auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // The whole name must be a positive number in range: "12x" leaves a rest, "0" and "-5" are not
  // positive, and a number too big for pid_t sets an error.
  if (err != std::errc() || ptr != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<std::string> split_command_line(const std::string& text) {
  std::vector<std::string> args;
  for (std::size_t start = 0; start < text.size();) {
    // Each NUL ends one field, so empty arguments survive: "a\0\0" gives "a" and then "", and the
    // start then equals the size, which ends the loop without an extra field.
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return args;
}

std::optional<ProcessRecord> read_process_in(const fs::path& proc_root, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const fs::path dir = proc_root / std::to_string(pid);
  ProcessRecord record;
  record.pid = pid;
  // An unreadable command line or link does not drop the process; only the status decides that.
  if (auto cmdline = read_whole(dir / "cmdline")) record.args = split_command_line(*cmdline);
  std::error_code ec;
  auto exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) record.exe = std::move(exe);
  // The status is read last: when it is still there, the process outlived the reads before it.
  auto status = read_whole(dir / "status");
  if (!status || status->empty()) return std::nullopt;
  parse_status(*status, record);
  return record;
}

std::vector<ProcessRecord> process_snapshot_in(const fs::path& proc_root) {
  std::vector<ProcessRecord> out;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    if (auto record = read_process_in(proc_root, *pid)) out.push_back(std::move(*record));
  }
  ::closedir(dir);
  return out;
}

std::vector<ProcessRecord> process_snapshot() { return process_snapshot_in("/proc"); }

std::optional<ProcessRecord> read_process(pid_t pid) { return read_process_in("/proc", pid); }

Result<fs::path> own_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  return exe;
}

Result<fs::path> own_executable_canonical() {
  auto exe = own_executable();
  if (!exe) return exe;
  std::error_code ec;
  // This needs the file to exist, so it can fail where reading the link alone succeeds.
  auto canonical = fs::canonical(*exe, ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  return canonical;
}

std::vector<std::string> own_command_line() {
  auto text = read_whole("/proc/self/cmdline");
  return text ? split_command_line(*text) : std::vector<std::string>();
}

}  // namespace base::platform
