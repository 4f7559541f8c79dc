#include "libs/base/fs/file_name.h"

#include <string>

namespace base::fs {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive_prefix(std::string_view name) {
  return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
}

bool is_plain_component(std::string_view component) {
  return !component.empty() && component != "." && component != ".." &&
         component.find('\0') == std::string_view::npos;
}

bool is_separator(char c, bool peer_is_windows) {
  return c == '/' || (peer_is_windows && c == '\\');
}

}  // namespace

Result<void> validate_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return make_error("file name contains null bytes", ErrorKind::kInvalidData);
  }
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view component =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component == "..") {
      return make_error("path traversal detected in file name", ErrorKind::kInvalidData);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!name.empty() && name.front() == '/') {
    return make_error("absolute path detected in file name", ErrorKind::kInvalidData);
  }
  return {};
}

bool is_acceptable_listing_name(std::string_view name, bool is_drive_entry, bool peer_is_windows) {
  if (is_drive_entry && name.size() == 2 && has_drive_prefix(name)) return true;
  if (peer_is_windows && (name.find('\\') != std::string_view::npos || has_drive_prefix(name))) {
    return false;
  }
  // Split at "/": an empty component also catches a leading "/" (absolute), a trailing "/" and
  // "//", so only plain relative paths pass.
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view component =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!is_plain_component(component)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string_view download_file_name(std::string_view peer_path, bool peer_is_windows) {
  while (!peer_path.empty() && is_separator(peer_path.back(), peer_is_windows)) {
    peer_path.remove_suffix(1);
  }
  for (size_t i = peer_path.size(); i > 0; --i) {
    if (is_separator(peer_path[i - 1], peer_is_windows)) return peer_path.substr(i);
  }
  return peer_path;
}

Result<void> check_download_file_name(std::string_view peer_path, bool peer_is_windows) {
  const std::string_view name = download_file_name(peer_path, peer_is_windows);
  if (auto valid = validate_file_name(name); !valid) return valid;
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos) {
    return make_error("invalid download file name: " + std::string(name), ErrorKind::kInvalidData);
  }
  return {};
}

}  // namespace base::fs
