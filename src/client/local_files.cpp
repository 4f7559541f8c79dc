#include "src/client/local_files.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "libs/base/fs/file_name.h"

namespace libquorvane::client {
namespace {

namespace fs = std::filesystem;

// A path with a NUL byte would name another file once it reaches the system call.
std::optional<std::string> path_error(std::string_view path) {
  if (path.empty()) return "file path is empty";
  if (path.find('\0') != std::string_view::npos) return "file path contains null bytes";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rename_local_file(std::string_view path, std::string_view new_name) {
  if (new_name.empty()) return "new file name cannot be empty";
  if (auto checked = base::fs::validate_file_name(new_name); !checked) {
    return checked.error().message();
  }
  if (auto error = path_error(path)) return error;
  const fs::path source{std::string(path)};
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(source, ec))) return std::string(path) + " not exists";
  const fs::path target = source.parent_path() / fs::path(std::string(new_name));
  fs::rename(source, target, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<std::string> create_local_dir(std::string_view path) {
  if (auto error = path_error(path)) return error;
  std::error_code ec;
  fs::create_directories(fs::path(std::string(path)), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<std::string> remove_local_file(std::string_view path) {
  if (auto error = path_error(path)) return error;
  const std::string owned(path);
  if (::unlink(owned.c_str()) != 0)
    return std::error_code(errno, std::generic_category()).message();
  return std::nullopt;
}

}  // namespace libquorvane::client
