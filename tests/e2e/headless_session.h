#pragma once

// The per-user server ("--server" as the desktop user, beside a stand-in connection manager of
// that user) registered with the test ID server and reached with a permanent password: the set-up
// that every session test with a real controlling side (or a scripted peer) starts from.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/atomic_file.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/support/fake_cm.h"
#include "tests/support/namespace_runner.h"
#include "tests/support/wait_until.h"

namespace headless_e2e {

using namespace server_e2e;
using nlohmann::json;

inline constexpr std::string_view kPassword = "e2e-Secret-1";
inline constexpr std::string_view kSalt = "saltsaltsalt";

class PasswordServerTest : public RegisteredUserServerTest {
 protected:
  static constexpr uid_t kDesktopUser = 65534;

  // The connection manager's stand-in (playing `cm_script`) ready, then the server registered
  // with `options` and the permanent password; `before_server` prepares the HOME further. The ID
  // server and its relay live `rendezvous_seconds` at most.
  void start_password_server(std::vector<std::string> cm_script = {},
                             std::map<std::string, std::string> options = {},
                             const std::function<void()>& before_server = {},
                             int rendezvous_seconds = 60) {
    test_support::FakeCmOptions cm_options;
    cm_options.app_name = std::string(libquorvane::common::kAppName);
    cm_options.record = home_->root() / "cm-record.txt";
    cm_options.uid = kDesktopUser;
    if (!cm_script.empty()) cm_options.script = std::move(cm_script);
    cm_.emplace(std::move(cm_options));
    ASSERT_TRUE(cm_->wait_ready()) << ::testing::PrintToString(cm_->records());
    options["verification-method"] = "use-permanent-password";
    start_registered(
        std::move(options),
        [this, &before_server] {
          if (before_server) before_server();
          EXPECT_TRUE(base::write_file_atomic(
              home_->config_dir() / "quorvaneinternal" / "QuorvaneInternal.toml",
              "password = '" + std::string(kPassword) + "'\nsalt = '" + std::string(kSalt) +
                  "'\n"));
        },
        rendezvous_seconds);
    ASSERT_FALSE(id_.empty()) << diagnostics();
  }

  std::optional<test_support::FakeCm> cm_;
};

#ifdef PELVANTOR_HEADLESS_CLIENT_PATH
inline const fs::path kHeadless = PELVANTOR_HEADLESS_CLIENT_PATH;

// The headless client with its standard input on a pipe; its output lines are read as they come
// from a file. With `namespaces` it runs in namespaces of its own (a mount namespace only keeps
// its pid: unshare and the set-up shell become the client).
class HeadlessProcess {
 public:
  HeadlessProcess(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, fs::path output, fs::path log,
                  const std::optional<test_support::NamespaceSetup>& namespaces = std::nullopt)
      : output_(std::move(output)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text{kHeadless.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    if (namespaces) {
      argv_text = namespaces->command_line(argv_text);
      argv_text[0] = base::find_executable(argv_text[0]).value_or(argv_text[0]);
    }
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~HeadlessProcess() { kill(); }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The session is cut at once: no close reason, no cleaning up.
  // (The signal comes first: its standard input closing is not what ends the client.)
  void kill() {
    if (pid_ > 0 && !exit_code(std::chrono::milliseconds(0))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = 137;
    }
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Standard input ends: the client has nothing more to read there.
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  bool send(const json& item) {
    const std::string line = item.dump() + "\n";
    return ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // Every line so far.
  std::vector<json> lines() {
    read_new();
    return lines_;
  }
  // The first line from `from` on for which `match` holds, waiting up to `limit`; its index goes
  // to `at` when given.
  std::optional<json> wait_line(const std::function<bool(const json&)>& match,
                                std::chrono::milliseconds limit, std::size_t from = 0,
                                std::size_t* at = nullptr) {
    std::optional<json> found;
    test_support::wait_until(
        [&] {
          read_new();
          for (std::size_t i = from; i < lines_.size(); ++i) {
            if (match(lines_[i])) {
              if (at != nullptr) *at = i;
              found = lines_[i];
              return true;
            }
          }
          return false;
        },
        limit, std::chrono::milliseconds(1));
    return found;
  }
  // The exit code (a signal as 128 + its number) once the client has ended within `limit`; none
  // for a client that never started (whose pid would have every child waited for).
  std::optional<int> exit_code(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    test_support::wait_until(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit, std::chrono::milliseconds(20));
    return status_;
  }
  std::string text() {
    read_new();
    std::string all;
    for (const auto& j : lines_) all += j.dump() + "\n";
    return all + partial_;
  }

 private:
  // Whole lines written since the last read.
  void read_new() {
    std::ifstream file(output_, std::ios::binary);
    if (!file) return;
    file.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      json j = json::parse(partial_.substr(0, end), nullptr, false);
      if (!j.is_discarded()) lines_.push_back(std::move(j));
      partial_.erase(0, end + 1);
    }
  }

  fs::path output_;
  std::size_t offset_ = 0;
  std::string partial_;
  std::vector<json> lines_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

inline bool is_event(const json& j, std::string_view event) {
  return j.is_object() && j.value("event", "") == event;
}

// The same server with the headless client (tools/headless-client) as the controlling side.
class HeadlessSessionTest : public PasswordServerTest {
 protected:
  std::vector<fs::path> programs() const override {
    auto list = PasswordServerTest::programs();
    list.push_back(kHeadless);
    return list;
  }

  // The environment of a client with a HOME of its own (made here) and no display.
  std::map<std::string, std::string> client_env() const {
    const fs::path home = home_->root() / "client-home";
    fs::create_directories(home / ".config");
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"TMPDIR", "/tmp"},
            {"PATH", "/usr/bin:/bin"}};
  }

  // The arguments that reach this server by ID through the test relay with `password`, then
  // `more`.
  std::vector<std::string> client_args(std::string_view password,
                                       const std::vector<std::string>& more) const {
    std::vector<std::string> args{"--id=" + id_, "--password=" + std::string(password),
                                  "--rendezvous=" + rendezvous_->address("rendezvous"),
                                  "--key=" + rendezvous_->key(),
                                  "--relay=" + rendezvous_->address("relay")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};
#endif

}  // namespace headless_e2e
