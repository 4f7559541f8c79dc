#pragma once

// Fixtures of the IPC tests: a private application name (so every endpoint lands in directories
// of its own under /tmp), servers and clients in forked processes, and a runner for coroutines.

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "libs/vqz_common/config/app_name.h"
#include "src/ipc/ipc_endpoint.h"

namespace libquorvane::ipc::testing {

namespace asio = boost::asio;

// Runs one coroutine to its end on a private io_context (10 s at most).
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto future = asio::co_spawn(ctx, wrapped(std::move(op)), asio::use_future);
  ctx.run_for(std::chrono::seconds(10));
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("test coroutine hung");
  }
  return std::move(*future.get());
}

// A unique application name for one test; the endpoint directories are removed afterwards.
class IpcTestApp {
 public:
  IpcTestApp() : previous_(vqz_common::config::app_name()) {
    static std::atomic<int> counter{0};
    name_ = fmt::format("PvIpcT{}n{}", ::getpid(), counter++);
    vqz_common::config::set_app_name(name_);
    cleanup();
  }
  ~IpcTestApp() {
    cleanup();
    vqz_common::config::set_app_name(previous_);
  }
  const std::string& name() const { return name_; }
  std::filesystem::path user_dir(uid_t uid = ::geteuid()) const {
    return vqz_common::config::ipc_dir(uid, "");
  }
  std::filesystem::path service_dir() const { return vqz_common::config::ipc_dir(0, "_service"); }

  void cleanup() const {
    std::error_code ec;
    for (const auto& dir : {user_dir(), user_dir(65534), user_dir(0), service_dir()}) {
      if (std::filesystem::is_symlink(dir, ec)) {
        std::filesystem::remove(dir, ec);
      } else {
        std::filesystem::remove_all(dir, ec);
      }
    }
  }

 private:
  std::string previous_;
  std::string name_;
};

// One IpcTestApp for every test of a program, from before the first test to after the last, for
// tests whose endpoints are opened by objects of their own: registered with
// ::testing::AddGlobalTestEnvironment.
class IpcTestAppEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { app_.emplace(); }
  void TearDown() override { app_.reset(); }

 private:
  std::optional<IpcTestApp> app_;
};

// A forked child that runs `body`; `body` gets a readiness callback that it calls once it
// serves. The child is killed and reaped on destruction. The child has only the thread that
// forked it, with every lock as it was at the fork: where this process runs other threads (an
// in-process server, a pool, a library's own), `body` makes plain system calls only, since an
// allocation could wait for ever for a lock one of them held.
class ForkedProcess {
 public:
  using Body = std::function<int(const std::function<void()>& ready)>;

  explicit ForkedProcess(Body body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(fds[0]);
      const int ready_fd = fds[1];
      int code = 1;
      try {
        code = body([ready_fd] {
          const char byte = 'r';
          (void)!::write(ready_fd, &byte, 1);
        });
      } catch (...) {
        code = 3;
      }
      ::_exit(code);
    }
    ::close(fds[1]);
    ready_fd_ = fds[0];
  }
  ~ForkedProcess() {
    kill();
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }

  pid_t pid() const { return pid_; }

  // Waits for the child's readiness byte; false when it exited or 5 s passed first.
  bool wait_ready() {
    pollfd p{ready_fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char byte = 0;
    return ::read(ready_fd_, &byte, 1) == 1;
  }

  // The child's exit code (waits at most 5 s); -1 when killed or still running.
  int wait_exit() {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }

  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
};

// Drops to an unprivileged uid/gid inside a forked child; false when that is not possible.
inline bool become_user(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

}  // namespace libquorvane::ipc::testing
