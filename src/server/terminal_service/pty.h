#pragma once

// Pseudo-terminals and the shells on them. A shell starts in a session of its own with the
// slave as its controlling terminal and standard streams, and inherits no other descriptor.
// A root-run server starts it as the account it is given, never as root.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libs/base/result.h"

namespace libquorvane::server::terminal_service {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct PtyPair {
  Fd master;
  Fd slave;
  std::string slave_name;
  // Resizes through the master (pixel sizes 0).
  base::Result<void> resize(std::uint16_t rows, std::uint16_t cols) const;
  // A second descriptor on the master (close-on-exec).
  base::Result<Fd> clone_master() const;
};

// A pair of that size; both ends close-on-exec, the slave mode 0600 and owned by `owner` when
// given.
base::Result<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols,
                               std::optional<uid_t> owner = std::nullopt);

// The account a shell runs as.
struct ShellAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
};
std::optional<ShellAccount> account_by_uid(uid_t uid);
std::optional<ShellAccount> account_by_name(const std::string& name);

class ChildProcess {
 public:
  struct Running {};
  struct Exited {
    int code;  // the exit status; 0 after a signal
  };
  using Wait = std::variant<Running, Exited, base::Error>;

  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Never blocks; waits on this child only.
  Wait try_wait();
  base::Result<void> kill();
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int code_ = 0;
};

// Starts `shell` on the slave `slave_name` as a session leader, in `account.home` (or
// `working_dir`), with the current environment plus SHELL (and, when switching, HOME, USER,
// LOGNAME). When this process runs as root the child switches to `account` first; a root
// account is refused.
base::Result<pid_t> spawn_on_pty(const std::string& shell, const std::string& slave_name,
                                 const ShellAccount& account,
                                 const std::optional<std::string>& working_dir);

}  // namespace libquorvane::server::terminal_service
