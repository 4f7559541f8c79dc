#pragma once

// The session loop's own file operations on this computer, asked for by the file-transfer page:
// rename, create a folder, remove one file, with the checks and texts of libs/base/fs/local_ops.h.
// Each returns the error text when it fails.

#include <optional>
#include <string>
#include <string_view>

namespace libquorvane::client {

// Renames `path` to `new_name` in the same folder. The new name must be non-empty and pass the
// received-file-name check (no NUL, no "..", not absolute); "<path> not exists" when the source
// is missing.
std::optional<std::string> rename_local_file(std::string_view path, std::string_view new_name);

// Creates the folder with its missing parents (permissions 0777 before the umask).
std::optional<std::string> create_local_dir(std::string_view path);

// Removes one file (not a folder); the path must be non-empty and without NUL.
std::optional<std::string> remove_local_file(std::string_view path);

}  // namespace libquorvane::client
