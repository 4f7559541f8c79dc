#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace test_support {

// A background process a fixture started; it is stopped, at the latest, on destruction.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // For a launcher that ignores SIGTERM and leaves ending to the process it started: stop()
  // sends SIGTERM to its direct children as well.
  enum SignalChildren { kAlsoSignalChildren };
  ChildProcess(pid_t pid, SignalChildren) : pid_(pid), signal_children_(true) {}
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended (and has been reaped).
  bool running();
  // SIGTERM, then SIGKILL when it has not ended within `grace`. Returns the wait status of a
  // process that ended by itself or on SIGTERM, nothing when it had to be killed (or was gone).
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool signal_children_ = false;
};

}  // namespace test_support
