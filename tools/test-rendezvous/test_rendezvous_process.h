/*
 * Spawns the server with its standard input and output on pipes and turns the lines it prints into
 * a key, ports and events. start() reads up to "ready"; later wait_event() and events() read on
 * from the same pipe through read_line(), so output is collected only while one of them runs. They
 * share events_, which keeps each event read after "ready", and claimed_, which marks those
 * wait_event() has handed out. stop(), also run by the destructor, ends the child and reaps it.
 */
#pragma once

// Starts test-rendezvous for one test and reads what it prints. Header-only, for test programs.
// The child's standard input is a pipe held here: when the test ends (even by a crash) the pipe
// closes and the child leaves by itself.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

// POSIX leaves this declaration to the program; it passes the test's own environment on to the
// child.
extern char** environ;

namespace test_rendezvous {

// Owns the child and two descriptors and can be moved but not copied. A default object holds -1 in
// all three, which stop() passes over.
class TestRendezvousProcess {
 public:
  // The executable: $PELVANTOR_TEST_RENDEZVOUS, else the build tree's copy.
  static std::string executable() {
    // A variable that is set but empty counts as unset.
    if (const char* path = std::getenv("PELVANTOR_TEST_RENDEZVOUS"); path && *path) return path;
#ifdef PELVANTOR_TEST_RENDEZVOUS_PATH
    return PELVANTOR_TEST_RENDEZVOUS_PATH;
#else
    const char* binary = std::getenv("PELVANTOR_BINARY_DIR");
    return std::string(binary ? binary : ".") + "/tools/test-rendezvous/test-rendezvous";
#endif
  }

  static base::Result<TestRendezvousProcess> start(std::vector<std::string> args = {}) {
    TestRendezvousProcess process;
    int in_pipe[2];
    int out_pipe[2];
    // With O_CLOEXEC the child does not inherit the parent's ends. If it held the write end of its
    // own input pipe, closing ours would never give it end of file. The copies made by dup2 lose
    // the flag and stay open as its descriptors 0 and 1.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return base::make_error("pipe failed");
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return base::make_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    std::string exe = executable();
    std::vector<std::string> argv_text{exe, "--max-seconds=30"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of argv_text, which must not change until the spawn is
    // done.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    // The child's pipe ends are closed here as well: a write end kept open in this process would
    // hide the end of the child's output from read_line().
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      return base::make_error("cannot start " + exe);
    }
    // From here the object owns the child and the pipes, so the error return below also stops the
    // child through the destructor.
    process.pid_ = pid;
    process.stdin_ = in_pipe[1];
    process.stdout_ = out_pipe[0];
    // The bound applies to each line anew, not to the whole start. Lines of other kinds, events
    // included, are dropped until "ready".
    for (;;) {
      // A failure bound only: under the sanitizers on a loaded machine the start can take seconds.
      auto line = process.read_line(std::chrono::seconds(30));
      if (!line) return base::make_error("test-rendezvous did not become ready");
      if (*line == "ready") break;
      if (line->starts_with("key ")) {
        process.key_ = line->substr(4);
      } else if (line->starts_with("port ")) {
        // For "port http 8080" the name starts at 5 and the space is at 9, giving "http" and 8080.
        auto space = line->find(' ', 5);
        if (space == std::string::npos) continue;
        process.ports_[line->substr(5, space - 5)] =
            static_cast<std::uint16_t>(std::stoi(line->substr(space + 1)));
      }
    }
    return process;
  }

  TestRendezvousProcess() = default;
  TestRendezvousProcess(TestRendezvousProcess&& other) noexcept { *this = std::move(other); }
  // Swapping hands this object's old child to `other`, whose destructor stops it; after a move
  // construction `other` holds only the defaults.
  TestRendezvousProcess& operator=(TestRendezvousProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(stdin_, other.stdin_);
    std::swap(stdout_, other.stdout_);
    std::swap(buffer_, other.buffer_);
    std::swap(key_, other.key_);
    std::swap(ports_, other.ports_);
    std::swap(events_, other.events_);
    std::swap(claimed_, other.claimed_);
    return *this;
  }
  ~TestRendezvousProcess() { stop(); }

  // Closing standard input comes first, as the child's sign to leave. It then gets about a second,
  // 100 checks 10 ms apart, before SIGKILL. A second call finds only -1 and does nothing.
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      // If the loop has already reaped the child, this returns -1, not 0, and no signal goes to a
      // process ID that may have been reused.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
    // Closed only after the child is gone, so its last writes do not hit a broken pipe.
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  const std::string& key() const { return key_; }
  std::uint16_t port(const std::string& name) const {
    auto it = ports_.find(name);
    // An unknown name gives 0, and address() then ends in ":0".
    return it == ports_.end() ? 0 : it->second;
  }
  // "127.0.0.1:<port>" of a service.
  std::string address(const std::string& name) const {
    return "127.0.0.1:" + std::to_string(port(name));
  }

  // The next "event ..." line (without "event ") that starts with `prefix`, waiting up to
  // `timeout`; lines skipped on the way stay in events().
  std::optional<std::string> wait_event(
      std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Stored events come first, oldest first, and each is handed out once: two calls with the same
    // prefix return two different events.
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].starts_with(prefix) && !claimed_.contains(i)) {
        claimed_[i] = true;
        return events_[i];
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = read_line(left);
      if (!line) return std::nullopt;
      if (!line->starts_with("event ")) continue;
      events_.push_back(line->substr(6));
      if (events_.back().starts_with(prefix)) {
        claimed_[events_.size() - 1] = true;
        return events_.back();
      }
    }
  }

  // Every event line read so far, after waiting `settle` for more.
  const std::vector<std::string>& events(
      std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    // Even with a `settle` of 0 this takes in what already waits in the pipe, since read_line()
    // still polls once. The returned reference is to the live list, which later calls extend.
    auto deadline = std::chrono::steady_clock::now() + settle;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = read_line(left.count() > 0 ? left : std::chrono::milliseconds(0));
      if (!line) break;
      if (line->starts_with("event ")) events_.push_back(line->substr(6));
    }
    return events_;
  }

  std::size_t count_events(std::string_view prefix,
                           std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
    std::size_t n = 0;
    // Events already claimed by wait_event() are counted too.
    for (const auto& e : events(settle)) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Complete lines in the buffer are served before the pipe is touched. After "event a\neve"
      // arrives, the call returns "event a" and "eve" stays for the next one, even across a
      // time-out.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{stdout_, POLLIN, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(left.count() > 0 ? left.count() : 0));
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // At the end of the output, a last line without its newline is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string key_;
  std::map<std::string, std::uint16_t> ports_;
  std::vector<std::string> events_;
  // Keyed by position in events_, which only grows, so a position keeps meaning the same event.
  std::map<std::size_t, bool> claimed_;
};

}  // namespace test_rendezvous
