#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config2.h"

// Taking over the configuration pair of another installation or user.
namespace libquorvane::core_main {

// Copies the Config file at `path` and its "2" companion over this user's own files where each
// holds data and is newer than the file it replaces (the main one also older than the running
// program). Everything it does is logged; nothing is reported to the caller.
void import_config(const std::string& path);

// `path` with every ".toml" replaced by "2.toml".
std::string companion_path(std::string_view path);

// A file's modification time, the epoch when it cannot be read.
struct timespec file_time(const std::filesystem::path& path);
// The later of the running executable's modification and creation times.
struct timespec own_executable_time();
bool time_before(const struct timespec& a, const struct timespec& b);

// The TOML the import writes: the record's keys in declaration order, "id" only when set.
std::string serialize_config(const vqz_common::config::Config& config);

}  // namespace libquorvane::core_main
