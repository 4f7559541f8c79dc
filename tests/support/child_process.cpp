/*
 * Ends and reaps a child process, with pid_ above 0 marking one still to be reaped. running()
 * polls without blocking and, once the child has ended, keeps its wait status and sets pid_ to -1.
 * stop() builds on that, so a repeated call signals nothing and returns the kept status.
 */
#include "tests/support/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace test_support {

// The source is left with -1, so its destructor does not stop the process handed over.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      signal_children_(other.signal_children_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the process held so far, which may block for the default grace; overwriting pid_ would
    // leave it running and unreaped.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    signal_children_ = other.signal_children_;
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  if (got == pid_) status_ = status;
  // Also reached when waitpid fails; status_ then keeps its earlier value.
  pid_ = -1;
  return false;
}

std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return status_;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
    // A child that had not yet installed its handler drops the signal: it is sent again.
    if (signal_children_ && round % 20 == 0) {
      // Rounds 0, 20, 40 at 5 ms each: the list is read afresh about every 100 ms.
      std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                             "/children");
      for (pid_t child = 0; children >> child;) ::kill(child, SIGTERM);
    }
    if (!running()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_.reset();
  return std::nullopt;
}

}  // namespace test_support
