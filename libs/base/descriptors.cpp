#include "libs/base/descriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    // The signal this write raised (directed at this thread) is taken before the mask returns.
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  if (sigismember(&old, SIGPIPE) != 1) ::pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
  errno = error;
  return n;
}

}  // namespace base
