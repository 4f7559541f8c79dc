#include "src/port_forward/rdp.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "libs/vqz_common/log/log.h"

extern char** environ;

namespace libquorvane::port_forward {
namespace {

constexpr const char* kTarget = "libquorvane::port_forward";

std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// posix_spawnp with the given actions; the child's pid, or the error number.
int spawn(const std::string& program, const std::vector<std::string>& args,
          posix_spawn_file_actions_t* actions, pid_t& pid) {
  auto argv = argv_of(program, args);
  return ::posix_spawnp(&pid, program.c_str(), actions, nullptr, argv.data(), environ);
}

void run_and_wait(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing but the standard three: the program's sockets are not the child's to hold.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int err = spawn(program, args, &actions, pid);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (err == 0) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
}

base::Result<void> start_detached(const std::string& program,
                                  const std::vector<std::string>& args) {
  // The client keeps only the standard three: were it to hold the listener's or a forwarded
  // connection's socket, those would stay open for as long as the client runs.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int err = spawn(program, args, &actions, pid);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(base::Error(std::system_category().message(err)));
  // Nobody waits for the client; a thread of its own reaps it so that it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::vector<std::string> cmdkey_store_args(const RdpCredentials& credentials) {
  if (credentials.username.empty() && credentials.password.empty()) return {};
  std::vector<std::string> args{"/generic:localhost"};
  if (!credentials.username.empty()) args.push_back("/user:" + credentials.username);
  if (!credentials.password.empty()) args.push_back("/pass:" + credentials.password);
  return args;
}

void launch_rdp_client(std::uint16_t port, const RdpCredentials& credentials,
                       const RdpRunner& runner) {
  auto run = runner.run ? runner.run : run_and_wait;
  auto start = runner.start ? runner.start : start_detached;
  run("cmdkey", {"/delete:localhost"});
  if (auto args = cmdkey_store_args(credentials); !args.empty()) run("cmdkey", args);
  auto started = start("mstsc", {"/v:localhost:" + std::to_string(port)});
  if (!started) LOG_WARN(kTarget, "Failed to launch mstsc: {}", started.error().message());
}

}  // namespace libquorvane::port_forward
