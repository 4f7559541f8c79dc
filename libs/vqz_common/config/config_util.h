#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace vqz_common::config {

// "1.2.3" -> 1002030, "1.2.3-4" -> 1002034; malformed parts count 0. Never fails.
int64_t version_number(std::string_view version);

// A weak clock-seeded number of 15 bits.
uint32_t time_based_u15();
// The same from a given time since the epoch (a clock before the epoch counts as 0).
uint32_t time_based_u15_at(std::chrono::nanoseconds since_epoch);

struct PeerFile {
  std::string id;
  std::optional<std::filesystem::file_time_type> modified;
  std::filesystem::path path;
};
// The peer files ("<id>.toml", "base64_<b64>.toml") among `entries`, optionally only those of
// `ids`.
std::vector<PeerFile> list_peer_files(const std::vector<std::filesystem::path>& entries,
                                      const std::optional<std::vector<std::string>>& ids = {});
// Same over the "peers" folder of the configuration directory.
std::vector<PeerFile> list_peer_files_in_config_dir(
    const std::optional<std::vector<std::string>>& ids = {});

// "/bin/<name>", else "/usr/bin/<name>", else what "which <name>" prints, else the name.
std::string find_command_path(std::string_view name);
// Runs `command` with the shell found for "sh" (looked up once) as "sh -c <command>"; its
// standard output (invalid UTF-8 replaced) without one trailing newline. For commands this
// program composes itself: never interpolate outside text into them.
base::Result<std::string> run_shell_command(std::string_view command);

// `length` characters drawn uniformly from `alphabet` with a cryptographic generator.
std::string random_string(size_t length, std::string_view alphabet);

}  // namespace vqz_common::config
