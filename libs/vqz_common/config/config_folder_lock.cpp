#include "libs/vqz_common/config/config_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::config {
namespace {

constexpr const char* kTarget = "vqz_common::config";

struct State {
  std::recursive_mutex mutex;
  int depth = 0;  // guarded by mutex
  int fd = -1;
};

State& state() {
  static State s;
  return s;
}

int lock_file() {
  auto dir = config_dir();
  if (dir.empty()) return -1;
  (void)base::create_private_directories(dir);  // a failure shows in the open below
  auto path = dir / (app_name() + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LOG_ERROR(kTarget, "Failed to open the configuration lock '{}': {}", path.string(),
              std::strerror(errno));
    return -1;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    LOG_ERROR(kTarget, "Failed to lock '{}': {}", path.string(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConfigFolderLock::ConfigFolderLock() {
  State& s = state();
  s.mutex.lock();
  if (s.depth++ == 0) s.fd = lock_file();
}

ConfigFolderLock::~ConfigFolderLock() {
  State& s = state();
  if (--s.depth == 0 && s.fd >= 0) {
    ::close(s.fd);  // releases the lock
    s.fd = -1;
  }
  s.mutex.unlock();
}

bool ConfigFolderLock::across_processes() const { return state().fd >= 0; }

}  // namespace vqz_common::config
