#pragma once

#include <filesystem>
#include <string>

namespace vqz_common::config {

// The process-wide application name ("Quorvane" until the start-up code replaces it). It names
// the configuration directory, every configuration file and the log folder; every path follows
// the name in force at the time of the call.
std::string app_name();
void set_app_name(std::string name);

// A home of exactly "/root" while the effective user is someone else (a root-owned environment
// handed to a user process) is replaced by that user's home directory from the password
// database; any other path is returned unchanged.
std::filesystem::path patch_root_home(const std::filesystem::path& path);

}  // namespace vqz_common::config
