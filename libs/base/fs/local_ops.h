#pragma once

// The file operations a peer asks for on this computer outside a transfer job: create a folder,
// remove a file or a folder, rename, and the search for empty folders that lets a folder
// transfer recreate them. Each blocks; callers on a runtime run them on its blocking pool.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "proto/message.pb.h"

namespace base::fs {

// Creates the folder with every missing parent (0777 before the umask). "directory path cannot
// be empty" or "directory path contains null bytes" for such a path.
Result<void> fs_create_dir(const std::string& path);

// Removes one file (a link itself, never what it points to). "file path cannot be empty" or
// "file path contains null bytes" for such a path.
Result<void> fs_remove_file(const std::string& path);

// Renames `path` to `new_name` within its folder. The checks, in order: the path ("path cannot be
// empty", "path contains null bytes"), the new name ("new file name cannot be empty", then the
// received-file-name check), the path exists ("<path> not exists", a link counting as there) and
// has a parent folder ("Parent directoy of <path> not exists").
Result<void> fs_rename(const std::string& path, const std::string& new_name);

// Removes a folder: with `recursive` everything below it too, links removed as links and never
// followed; otherwise only an empty folder.
Result<void> fs_remove_dir(const std::string& path, bool recursive);

// The listings of the empty folders at and below `path`: a folder without entries gives its own
// listing; otherwise its sub-folders are searched in listing order (links are not entered, a
// sub-folder that cannot be read is passed over). A regular file gives the empty list; anything
// else "Not exists".
Result<std::vector<vqz::FileDirectory>> get_empty_dirs_recursive(const std::string& path,
                                                                 bool include_hidden);

// The refusal of a transfer of `count` files when that is more than `limit` (the text the peer
// is sent and the log gets), else nothing.
std::optional<std::string> file_count_refusal(std::size_t count, std::size_t limit);

}  // namespace base::fs
