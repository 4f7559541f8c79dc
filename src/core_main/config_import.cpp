#include "src/core_main/config_import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/text_quote.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/startup_helpers.h"

namespace libquorvane::core_main {
namespace {

namespace fs = std::filesystem;
namespace cfg = vqz_common::config;
constexpr const char* kTarget = "libquorvane::core_main";

struct timespec statx_time(const fs::path& path, bool with_birth) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &st) != 0) return {0, 0};
  struct timespec t {};
  if (st.stx_mask & STATX_MTIME) t = {st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  if (with_birth && (st.stx_mask & STATX_BTIME)) {
    struct timespec b {
      st.stx_btime.tv_sec, st.stx_btime.tv_nsec
    };
    if (time_before(t, b)) t = b;
  }
  return t;
}

}  // namespace

std::string companion_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    auto at = path.find(".toml", start);
    if (at == std::string_view::npos) break;
    out.append(path.substr(start, at - start));
    out += "2.toml";
    start = at + 5;
  }
  out.append(path.substr(start));
  return out;
}

bool time_before(const struct timespec& a, const struct timespec& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec;
  return a.tv_nsec < b.tv_nsec;
}

struct timespec file_time(const fs::path& path) {
  return statx_time(path, false);
}

struct timespec own_executable_time() {
  auto exe = base::platform::own_executable();
  if (!exe) return {0, 0};
  return statx_time(*exe, true);
}

std::string serialize_config(const cfg::Config& config) {
  std::string text;
  if (!config.id.empty()) {
    cfg::TomlWriter w;
    w.string("id", config.id);
    text = w.text();
  }
  return text + config.to_toml();
}

void import_config(const std::string& path) {
  const std::string path2 = companion_path(path);
  LOG_INFO(kTarget, "import config from {} and {}", base::debug_quote(path),
           base::debug_quote(path2));

  cfg::Config config = cfg::read_foreign_record_file<cfg::Config>(path).value_or(cfg::Config{});
  if (config.is_empty()) {
    LOG_INFO(kTarget, "Empty source config, skipped");
    return;
  }
  const fs::path own = cfg::config_path("");
  const struct timespec source_time = file_time(path);
  if (time_before(file_time(own), source_time) && time_before(source_time, own_executable_time())) {
    if (cfg::store_config_file(own, serialize_config(config))) LOG_INFO(kTarget, "config written");
  }

  const fs::path own2 = cfg::config_path("2");
  if (!time_before(file_time(own2), file_time(path2))) return;
  // A companion that cannot be read, holds nothing, or is the main file itself (a path without
  // ".toml") must never replace the stored record with an empty one.
  std::optional<cfg::Config2> config2;
  if (path2 != path) config2 = cfg::read_foreign_record_file<cfg::Config2>(path2);
  if (!config2 || *config2 == cfg::Config2{}) {
    LOG_INFO(kTarget, "Empty source config2, skipped");
    return;
  }
  if (cfg::store_config_file(own2, config2->to_toml())) LOG_INFO(kTarget, "config2 written");
}

}  // namespace libquorvane::core_main
