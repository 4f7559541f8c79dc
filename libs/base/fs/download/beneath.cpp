#include "libs/base/fs/download/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base::fs::download {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Error system_error_text(int error) {
  return Error(std::strerror(error), error == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo);
}

Result<UniqueFd> open_beneath(int folder, const std::string& relative, int flags, unsigned mode) {
  if (relative.empty() || relative.find('\0') != std::string::npos) {
    return std::unexpected(system_error_text(EINVAL));
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(system_error_text(errno));
  }
}

bool exists_beneath(int folder, const std::string& relative) {
  return open_beneath(folder, relative, O_PATH, 0).has_value();
}

Result<BeneathPath> open_folder_for(std::string_view base, std::string_view name) {
  std::string folder;
  std::string relative;
  if (name.empty()) {
    std::string whole(base);
    while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    const auto slash = whole.rfind('/');
    if (slash == std::string::npos) {
      folder = ".";
      relative = whole;
    } else {
      folder = slash == 0 ? "/" : whole.substr(0, slash);
      relative = whole.substr(slash + 1);
    }
  } else {
    folder = std::string(base);
    relative = std::string(name);
  }
  if (relative.empty() || relative == "." || relative == "..") {
    return std::unexpected(system_error_text(EINVAL));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  return BeneathPath{UniqueFd(fd), std::move(relative)};
}

}  // namespace base::fs::download
