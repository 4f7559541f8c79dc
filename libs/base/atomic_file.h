#pragma once

#include <filesystem>
#include <string_view>

#include "libs/base/result.h"

namespace base {

// Writes `contents` to `path` so that a reader sees either the old file or the new one whole:
// a temporary file beside it (O_EXCL, mode 0600), fsync, rename over the target, fsync of the
// folder. Missing parent folders are created with mode 0700.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view contents);

// Creates `path` and its missing ancestors, each folder it creates with mode 0700 whatever the
// umask (folders that exist are left as they are). Our folders hold configuration, keys and logs
// with peer addresses and names: nobody else may list them. Fails with the folder that could not
// be made.
Result<void> create_private_directories(const std::filesystem::path& path);

// Reads a whole file; kNotFound when it does not exist.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace base
