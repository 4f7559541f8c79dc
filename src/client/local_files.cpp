#include "src/client/local_files.h"

#include "libs/base/fs/local_ops.h"

namespace libquorvane::client {
namespace {

std::optional<std::string> error_of(const base::Result<void>& done) {
  if (done) return std::nullopt;
  return done.error().message();
}

}  // namespace

std::optional<std::string> rename_local_file(std::string_view path, std::string_view new_name) {
  return error_of(base::fs::fs_rename(std::string(path), std::string(new_name)));
}

std::optional<std::string> create_local_dir(std::string_view path) {
  return error_of(base::fs::fs_create_dir(std::string(path)));
}

std::optional<std::string> remove_local_file(std::string_view path) {
  return error_of(base::fs::fs_remove_file(std::string(path)));
}

}  // namespace libquorvane::client
