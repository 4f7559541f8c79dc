#include "src/server/start/interrupt_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace libquorvane::server {
namespace {

std::mutex installed_mutex;
bool installed = false;
// The write end the signal handler wakes the thread with (written once, before the handler).
int wake_fd = -1;

void on_interrupt(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(wake_fd, &byte, 1);
  errno = saved;
}

base::Error errno_error(const char* what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

base::Result<void> install_interrupt_handler(std::function<void()> handler) {
  std::lock_guard lock(installed_mutex);
  if (installed) return base::make_error("an interrupt handler is installed already");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error("pipe"));
  // A flood of signals must never block the handler: the wake-up byte is dropped when the pipe
  // is full, one pending byte is enough.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread([read_fd = fds[0], handler = std::move(handler)] {
      ::pthread_setname_np(::pthread_self(), "ctrl-c");
      for (;;) {
        char byte;
        const ssize_t n = ::read(read_fd, &byte, 1);
        if (n == 1) {
          handler();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::make_error(e.what());
  }
  wake_fd = fds[1];
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    // The thread stays parked on a pipe nobody writes; the process goes on without a handler.
    return std::unexpected(errno_error("sigaction"));
  }
  installed = true;
  return {};
}

}  // namespace libquorvane::server
