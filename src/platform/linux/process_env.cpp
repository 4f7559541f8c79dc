#include "src/platform/linux/process_env.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "libs/base/atomic_file.h"
#include "libs/base/utf8_text.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;

// The whole of a file of a process folder; none when it cannot be opened or read (the process
// ended, even between the open and the read).
std::optional<std::string> read_file(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::uint32_t> owner_of(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(info.st_uid);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The real user of the process in `dir`, from the "Uid:" line of its status; none when that
// cannot be read (the process is gone).
std::optional<std::uint32_t> real_uid_of(const fs::path& dir) {
  const auto status = read_file(dir / "status");
  if (!status) return std::nullopt;
  std::string_view text(*status);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    return parse_u32(line.substr(0, line.find_first_of("\t ")));
  }
  return std::nullopt;
}

// Whether the process in `dir` is one of `uid`'s own. The folder's owner (the effective user)
// alone does not say so: a set-user-ID program that another user started has its owner's
// effective id, yet that user's command line and environment. Its real user must be `uid` too.
bool runs_as(const fs::path& dir, std::uint32_t uid) {
  return owner_of(dir) == uid && real_uid_of(dir) == uid;
}

std::string nul_to_blank(std::string text) {
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

}  // namespace

std::optional<std::uint32_t> parse_uid_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  return parse_u32(text);
}

std::map<std::string, std::string> get_env_of_user_process(std::string_view uid_text,
                                                           std::string_view pattern,
                                                           const std::vector<std::string>& keys,
                                                           const fs::path& proc) {
  std::map<std::string, std::string> found;
  for (const std::string& key : keys) found[key] = "";
  const auto uid = parse_uid_text(uid_text);
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!uid || !re.ok()) return found;

  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec))
    if (auto pid = parse_u32(it->path().filename().string())) pids.push_back(*pid);
  std::sort(pids.rbegin(), pids.rend());

  for (std::uint32_t pid : pids) {
    const fs::path dir = proc / std::to_string(pid);
    if (!runs_as(dir, *uid)) continue;
    const auto raw = read_file(dir / "cmdline");
    if (!raw) continue;
    const std::string command = nul_to_blank(base::utf8_lossy(*raw));
    if (command.find("grep") != std::string::npos) continue;
    if (!RE2::PartialMatch(command, re)) continue;
    // The newest match ends the search, whatever its environment holds.
    const auto environ = read_file(dir / "environ");
    if (!environ) return found;
    std::size_t start = 0;
    while (start < environ->size()) {
      std::size_t end = environ->find('\0', start);
      if (end == std::string::npos) end = environ->size();
      const std::string_view entry(environ->data() + start, end - start);
      start = end + 1;
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key(entry.substr(0, eq));
      if (!base::utf8_valid(key)) continue;
      const auto slot = found.find(key);
      if (slot == found.end() || !slot->second.empty()) continue;
      slot->second = base::utf8_lossy(entry.substr(eq + 1));
    }
    return found;
  }
  return found;
}

std::map<std::string, std::string> get_portal_env(std::string_view uid, const fs::path& proc) {
  return get_env_of_user_process(
      uid, "xdg-desktop-portal",
      {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY"}, proc);
}

bool xwayland_runs_for_uid(std::optional<std::uint32_t> uid, const fs::path& proc) {
  std::error_code ec;
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (uid && !runs_as(it->path(), *uid)) continue;
    const auto comm = read_file(it->path() / "comm");
    if (!comm) continue;
    if (nul_to_blank(*comm).find("Xwayland") != std::string::npos) return true;
  }
  return false;
}

}  // namespace libquorvane::platform::linux
