#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace vqz_common::config {

// Sets up the process's log once: files under `log_path()` (in a sub-folder named `role` when
// that is not empty) named after the running program, filtered by the text of QUORVANE_LOG or
// the default filter. Returns the logger on the first call that installed it; every later call,
// and a first call whose set-up failed, returns null and changes nothing. The logger stays in
// force for the life of the process whether or not the caller keeps the handle.
std::shared_ptr<spdlog::logger> init_log(std::string_view role);

// The per-user log folder, created (with missing parents) when it is missing; a failure to
// create it is left to show when the log file cannot be opened.
std::filesystem::path log_path();

// HOME when set and not empty, else the password entry's home, adjusted for a root home handed
// to another user; the working directory, then the temporary directory, when there is none.
std::filesystem::path get_home();

// The file-name base: the running program's name without directory and extension.
std::string log_file_base_name();

}  // namespace vqz_common::config
