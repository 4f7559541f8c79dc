#include "libs/base/fs/local_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "libs/base/fs/file_name.h"
#include "libs/base/fs/transfer_job.h"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

Error errno_error(int error) {
  return Error(std::system_category().message(error),
               error == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

// A path with a NUL byte would name another file once it reaches the system call.
Result<void> check_path(std::string_view what, const std::string& path) {
  if (path.empty())
    return make_error(std::string(what) + " cannot be empty", ErrorKind::kInvalidData);
  if (path.find('\0') != std::string::npos) {
    return make_error(std::string(what) + " contains null bytes", ErrorKind::kInvalidData);
  }
  return {};
}

std::string join_name(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

Result<void> fs_create_dir(const std::string& path) {
  if (auto checked = check_path("directory path", path); !checked) return checked;
  std::error_code ec;
  stdfs::create_directories(stdfs::path(path), ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  return {};
}

Result<void> fs_remove_file(const std::string& path) {
  if (auto checked = check_path("file path", path); !checked) return checked;
  if (::unlink(path.c_str()) != 0) return std::unexpected(errno_error(errno));
  return {};
}

Result<void> fs_rename(const std::string& path, const std::string& new_name) {
  if (auto checked = check_path("path", path); !checked) return checked;
  if (new_name.empty()) return make_error("new file name cannot be empty", ErrorKind::kInvalidData);
  if (auto valid = validate_file_name(new_name); !valid) return valid;
  const stdfs::path source(path);
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(source, ec))) {
    return make_error(path + " not exists", ErrorKind::kNotFound);
  }
  const stdfs::path parent = source.parent_path();
  if (parent.empty()) {
    return make_error("Parent directoy of " + path + " not exists", ErrorKind::kNotFound);
  }
  stdfs::rename(source, parent / stdfs::path(new_name), ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  return {};
}

Result<void> fs_remove_dir(const std::string& path, bool recursive) {
  if (auto checked = check_path("directory path", path); !checked) return checked;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno_error(errno));
  // A link named as the folder is not the folder: removing "below" it would empty its target.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(errno_error(ENOTDIR));
  if (!recursive) {
    if (::rmdir(path.c_str()) != 0) return std::unexpected(errno_error(errno));
    return {};
  }
  std::error_code ec;
  stdfs::remove_all(stdfs::path(path), ec);
  if (ec) return make_error(ec.message(), ErrorKind::kIo);
  return {};
}

Result<std::vector<vqz::FileDirectory>> get_empty_dirs_recursive(const std::string& path,
                                                                 bool include_hidden) {
  // Depth first in listing order, as a recursion would go, on a stack of its own: however deep
  // the tree, the search never runs out of the thread's stack.
  std::vector<vqz::FileDirectory> found;
  std::vector<std::string> pending{path};
  bool first = true;
  while (!pending.empty()) {
    const std::string at = std::move(pending.back());
    pending.pop_back();
    const bool root = std::exchange(first, false);
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
      if (root) return make_error("Not exists", ErrorKind::kNotFound);
      continue;
    }
    if (S_ISREG(info.st_mode)) continue;
    auto listing = read_dir_listing(at, include_hidden);
    if (!listing) {
      if (root) return std::unexpected(listing.error());
      continue;
    }
    if (listing->entries.empty()) {
      found.push_back(std::move(*listing));
      continue;
    }
    const std::size_t mark = pending.size();
    for (const auto& entry : listing->entries)
      if (entry.entry_type == vqz::FileType::Dir) pending.push_back(join_name(at, entry.name));
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
  }
  return found;
}

std::optional<std::string> file_count_refusal(std::size_t count, std::size_t limit) {
  if (count <= limit) return std::nullopt;
  return "file transfer rejected: too many files (" + std::to_string(count) +
         " files exceeds limit of " + std::to_string(limit) +
         "). Adjust 'file-transfer-max-files' option to increase limit.";
}

}  // namespace base::fs
