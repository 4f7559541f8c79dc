#include "libs/base/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace base {

bool spare_descriptors(int count) {
  std::vector<int> taken;
  for (int i = 0; i < count; ++i) {
    int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  for (int fd : taken) ::close(fd);
  return static_cast<int>(taken.size()) == count;
}

}  // namespace base
