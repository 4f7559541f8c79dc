#include "libs/vqz_common/config/config_util.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "libs/base/process.h"
#include "libs/base/sodium_ready.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/password_security.h"

namespace vqz_common::config {
namespace {

// An optional sign, then digits only; anything else (or an overflow) counts 0.
int64_t parse_part(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return 0;
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

int64_t version_number(std::string_view version) {
  std::string_view head = version.substr(0, version.find('-'));
  // Wrapping arithmetic: an overlong text gives some number, never undefined behaviour.
  uint64_t n = 0;
  int64_t last = 0;
  size_t start = 0;
  while (true) {
    size_t dot = head.find('.', start);
    std::string_view part = head.substr(start, dot == std::string_view::npos ? dot : dot - start);
    last = parse_part(part);
    n = n * 1000u + static_cast<uint64_t>(last);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  n += 9u * static_cast<uint64_t>(last);
  size_t dash = version.find('-');
  if (dash != std::string_view::npos) {
    std::string_view rest = version.substr(dash + 1);
    n += static_cast<uint64_t>(parse_part(rest.substr(0, rest.find('-'))));
  }
  return static_cast<int64_t>(n);
}

uint32_t time_based_u15_at(std::chrono::nanoseconds since_epoch) {
  // A clock before the epoch counts as the epoch instead of ending the process.
  if (since_epoch.count() < 0) since_epoch = std::chrono::nanoseconds(0);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = since_epoch - secs;
  uint32_t x = static_cast<uint32_t>(nanos.count()) +
               static_cast<uint32_t>(static_cast<uint64_t>(secs.count()) * 1'000'000'000u);
  x ^= x << 13;
  x ^= x >> 7;
  return x & 0x7FFF;
}

uint32_t time_based_u15() {
  return time_based_u15_at(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()));
}

std::vector<PeerFile> list_peer_files(const std::vector<std::filesystem::path>& entries,
                                      const std::optional<std::vector<std::string>>& ids) {
  std::vector<PeerFile> out;
  for (const auto& path : entries) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) continue;
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "toml") continue;
    std::string id = name.substr(0, dot);
    if (id.starts_with("base64_") && id.size() > 7) {
      auto raw = config::base64_decode(std::string_view(id).substr(7));
      id = raw ? config::lossy_utf8(raw->data(), raw->size()) : std::string();
    }
    if (ids && std::find(ids->begin(), ids->end(), id) == ids->end()) continue;
    PeerFile entry{id, std::nullopt, path};
    auto time = std::filesystem::last_write_time(path, ec);
    if (!ec) entry.modified = time;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<PeerFile> list_peer_files_in_config_dir(
    const std::optional<std::vector<std::string>>& ids) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  auto dir = config_dir_path("peers");
  if (dir.empty()) return {};
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) entries.push_back(e.path());
  return list_peer_files(entries, ids);
}

std::string find_command_path(std::string_view name) {
  std::string n(name);
  std::error_code ec;
  for (const char* dir : {"/bin/", "/usr/bin/"}) {
    std::string path = dir + n;
    if (std::filesystem::exists(path, ec)) return path;
  }
  auto which = base::run_process({"which", n});
  if (which && which->success()) {
    std::string out = which->out;
    auto b = out.find_first_not_of(" \t\r\n");
    auto e = out.find_last_not_of(" \t\r\n");
    if (b != std::string::npos) return out.substr(b, e - b + 1);
    return {};
  }
  return n;
}

base::Result<std::string> run_shell_command(std::string_view command) {
  static const std::string shell = find_command_path("sh");
  base::ProcessOptions options;
  options.capture_stderr = false;
  auto result = base::run_process({shell, "-c", std::string(command)}, options);
  if (!result) return std::unexpected(result.error());
  std::string out =
      config::lossy_utf8(reinterpret_cast<const uint8_t*>(result->out.data()), result->out.size());
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string random_string(size_t length, std::string_view alphabet) {
  (void)base::sodium_ready();
  std::string out;
  if (alphabet.empty()) return out;
  for (size_t i = 0; i < length; ++i) {
    uint64_t r = 0;
    randombytes_buf(&r, sizeof r);
    out.push_back(alphabet[r % alphabet.size()]);
  }
  return out;
}

}  // namespace vqz_common::config
