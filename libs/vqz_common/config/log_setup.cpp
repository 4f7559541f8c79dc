#include "libs/vqz_common/config/log_setup.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/log/log_file_sink.h"
#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_install.h"

namespace vqz_common::config {
namespace {

namespace fs = std::filesystem;

std::string passwd_home() {
  auto entry = base::platform::user_by_uid(::getuid());
  return entry ? entry->home : std::string();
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
  options.base_name = log_file_base_name();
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
  (void)base::create_private_directories(path);  // the log's open reports a failure
  return path;
}

std::string log_file_base_name() {
  const auto args = base::platform::own_command_line();
  const auto exe = base::platform::own_executable();
  std::string name = args.empty() ? std::string() : fs::path(args[0]).stem().string();
  if (name.empty() && exe) name = exe->stem().string();
  return name.empty() ? std::string("pelvantor") : name;
}

std::shared_ptr<spdlog::logger> init_log(std::string_view role) {
  static std::once_flag once;
  std::shared_ptr<spdlog::logger> result;
  std::call_once(once, [&] { result = set_up(role); });
  return result;
}

}  // namespace vqz_common::config
