#pragma once

// Opening and probing files below a chosen folder through directory descriptors: every path is
// resolved beneath the folder's descriptor and follows no link (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), so a name received from a peer never reaches outside the folder, neither
// through ".." nor through a link planted in the tree.

#include <string>
#include <string_view>
#include <utility>

#include "libs/base/result.h"

namespace base::fs::download {

// An owned file descriptor (-1: none). Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A local file named as a folder (opened as a directory descriptor) and a path relative to it.
struct BeneathPath {
  UniqueFd folder;
  std::string relative;
};

// Splits `base` (the folder a job writes into) and an entry name into the folder's descriptor and
// the relative path. An empty name is the base itself: the folder is then its parent. The base is
// the local user's choice and is opened as given (a directory, links followed).
Result<BeneathPath> open_folder_for(std::string_view base, std::string_view name);

// openat2 below `folder` with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; O_CLOEXEC is added.
Result<UniqueFd> open_beneath(int folder, const std::string& relative, int flags, unsigned mode);

// True when `relative` names something below `folder` reached without links.
bool exists_beneath(int folder, const std::string& relative);

// The system's error for errno `error`, with the not-found kind for ENOENT.
Error system_error_text(int error);

}  // namespace base::fs::download
