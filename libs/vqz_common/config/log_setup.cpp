#include "libs/vqz_common/config/log_setup.h"

#include <pwd.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/log/log_file_sink.h"
#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_install.h"

namespace vqz_common::config {
namespace {

namespace fs = std::filesystem;

std::string passwd_home() {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
      !entry.pw_dir)
    return {};
  return entry.pw_dir;
}

// A role comes from the command line; whatever it holds, its folder stays inside the log folder.
std::string role_folder_name(std::string_view role) {
  std::string name(role);
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name == "." || name == "..") name.insert(0, "_");
  return name;
}

std::shared_ptr<spdlog::logger> set_up(std::string_view role) {
  fs::path folder = log_path();
  if (!role.empty()) folder /= role_folder_name(role);

  std::optional<log::TargetFilter> filter;
  const char* env = std::getenv(log::kFilterEnvVar);
  if (env != nullptr && base::utf8_valid(env)) {
    auto parsed = log::TargetFilter::parse(env);
    if (!parsed) return nullptr;
    filter = std::move(*parsed);
  } else {
    filter = log::TargetFilter::default_filter();
  }

  log::LogFileOptions options;
  options.folder = folder;
  options.base_name = program_base_name();
  auto sink = log::RotatingFileSink::open(std::move(options));
  if (!sink) return nullptr;

  try {
    auto logger = std::make_shared<spdlog::logger>("", std::move(*sink));
    // Our own filter decides; spdlog passes everything through.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);
    // A record that cannot be written has nowhere else to go.
    logger->set_error_handler([](const std::string&) {});
    if (!log::detail::install(logger, *filter)) return nullptr;
    spdlog::set_default_logger(logger);
    return logger;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

fs::path get_home() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') home = env;
  if (home.empty()) home = passwd_home();
  if (!home.empty()) return config::patch_root_home(home);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) return cwd;
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
}

fs::path log_path() {
  fs::path path = get_home() / ".local/share/logs" / config::app_name();
  std::error_code ec;
  fs::create_directories(path, ec);
  return path;
}

std::string program_base_name() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  std::string base = fs::path(first).stem().string();
  if (base.empty()) {
    std::error_code ec;
    base = fs::read_symlink("/proc/self/exe", ec).stem().string();
  }
  return base.empty() ? std::string("pelvantor") : base;
}

std::shared_ptr<spdlog::logger> init_log(std::string_view role) {
  static std::once_flag once;
  std::shared_ptr<spdlog::logger> result;
  std::call_once(once, [&] { result = set_up(role); });
  return result;
}

}  // namespace vqz_common::config
