#pragma once

// A controlling session that sends input: the headless client (tools/headless-client) as a real
// process reaching the per-user server ("--server" on Xvfb beside a stand-in connection manager)
// by ID through the test ID server's relay, and an X client of ours on the server's display
// whose focused window records what the server's input injection made of it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/headless_session.h"
#include "tests/support/x_input_watcher.h"

namespace input_e2e {

using namespace headless_e2e;
using nlohmann::json;

// The monotonic clock in nanoseconds: the headless client stamps its lines with it.
inline std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
inline std::int64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The headless client with its standard input on a pipe; its output lines are read as they come
// from a file.
class HeadlessProcess {
 public:
  HeadlessProcess(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, fs::path output, fs::path log)
      : output_(std::move(output)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text{kHeadless.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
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
    if (::posix_spawn(&pid_, kHeadless.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  ~HeadlessProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !exit_code(std::chrono::milliseconds(0))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  bool started() const { return pid_ > 0; }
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      read_new();
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          if (at != nullptr) *at = i;
          return lines_[i];
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::optional<int> exit_code(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

// The server, its connection manager, the X client on its display and a logged-in client.
class InputSessionTest : public HeadlessSessionTest {
 protected:
  // The server registered, the watcher focused on its display.
  void start_server() {
    start_password_server();
    if (HasFatalFailure()) return;
    for (const auto& [name, value] : display_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    watcher_ = std::make_unique<test_support::XInputWatcher>(display_->display());
    ASSERT_TRUE(watcher_->ok());
  }

  // A client with a HOME of its own (and no display) that logged in: its first frame came.
  std::unique_ptr<HeadlessProcess> logged_in_client() {
    const fs::path home = home_->root() / "client-home";
    fs::create_directories(home / ".config");
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                                           {"TMPDIR", "/tmp"},
                                           {"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> args{"--id=" + id_,
                                  "--password=" + std::string(kPassword),
                                  "--rendezvous=" + rendezvous_->address("rendezvous"),
                                  "--key=" + rendezvous_->key(),
                                  "--relay=" + rendezvous_->address("relay"),
                                  "--seconds=600"};
    auto c = std::make_unique<HeadlessProcess>(args, env, home_->root() / "client-out.jsonl",
                                               home_->root() / "client-log.txt");
    EXPECT_TRUE(c->started());
    auto frame = c->wait_line([](const json& j) { return is_event(j, "frame"); }, 60s);
    EXPECT_TRUE(frame) << client_diagnostics(*c);
    if (!frame) return nullptr;
    return c;
  }

  std::string client_diagnostics(HeadlessProcess& c) const {
    return "client:\n" + c.text() + "\nclient log:\n" +
           read_text(home_->root() / "client-log.txt") + "\n" + diagnostics();
  }

  std::unique_ptr<test_support::XInputWatcher> watcher_;
};

}  // namespace input_e2e
