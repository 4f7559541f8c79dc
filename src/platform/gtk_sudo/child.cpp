#include "src/platform/gtk_sudo/child.h"

#include <pty.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::platform::gtk_sudo {
namespace {

constexpr std::string_view kTarget = "libquorvane::platform::gtk_sudo";
constexpr int kStopPolls = 10;
constexpr auto kStopPollPause = std::chrono::milliseconds(100);

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// The children this process has reaped, with their wait status: a pid is never signalled or
// waited for again once it is here, since the system may already have handed it to another
// process. The lock also keeps two stops of one child from racing.
struct Reaped {
  std::mutex mutex;
  std::map<pid_t, int> status;
};

Reaped& reaped() {
  static Reaped* r = new Reaped;  // never destroyed: a detached thread may stop a child at exit
  return *r;
}

// Reaps `pid` when it has ended (the lock held); true when it is gone or cannot be waited for.
bool reap_if_ended(pid_t pid, std::map<pid_t, int>& status) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    status[pid] = st;
    return true;
  }
  return r < 0;
}

}  // namespace

std::string errno_text(int error) {
  const char* name = ::strerrorname_np(error);
  return std::string(name ? name : "error " + std::to_string(error)) + ": " + std::strerror(error);
}

std::string shell_quote(std::string_view word, bool wrap) {
  static const RE2* pattern = [] {
    RE2::Options options;
    // Every character of the class is ASCII: matching bytes keeps words that are not UTF-8 exact.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return new RE2(R"(\s|[\]\[!"#$&'()*,;<=>?\^`{}|~])", options);
  }();
  if (!pattern->ok()) return std::string(word);
  if (!RE2::PartialMatch(word, *pattern)) return std::string(word);
  std::string out;
  out.reserve(word.size() + 2);
  if (wrap) out += '\'';
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  if (wrap) out += '\'';
  return out;
}

ChildCommandLine child_command_line(const std::optional<std::string>& su_user,
                                    const std::vector<std::string>& command_words,
                                    const std::string& shell_path) {
  // sh -c takes one script: the words joined as they are. Quoting each word here would make a
  // single whole command line one quoted word, which sh would look up as a program name.
  std::string joined = join_words(command_words);
  if (!su_user) return {"sudo", {shell_path, "-c", std::move(joined)}};
  std::string wrapped = "'" + shell_quote(joined, false) + "'";
  return {"su", {"-", *su_user, "-c", "sudo -S " + shell_path + " -c " + wrapped}};
}

const std::string& sudo_shell_path() {
  static const std::string path = base::platform::linux::find_command_path(
      "sh", base::platform::linux::system_command_runner());
  return path;
}

base::Result<SudoChildExec> SudoChildExec::make(const std::optional<std::string>& su_user,
                                                const std::vector<std::string>& command_words) {
  ChildCommandLine line = child_command_line(su_user, command_words, sudo_shell_path());
  SudoChildExec exec;
  exec.words_.reserve(line.args.size() + 1);
  exec.words_.push_back(std::move(line.program));
  for (auto& arg : line.args) exec.words_.push_back(std::move(arg));
  for (const auto& word : exec.words_) {
    if (auto nul = word.find('\0'); nul != std::string::npos)
      return std::unexpected(
          base::Error("nul byte found in provided data at position: " + std::to_string(nul),
                      base::ErrorKind::kInvalidData));
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("LC_ALL=")) exec.env_.emplace_back(*entry);
  }
  exec.env_.emplace_back("LC_ALL=C");
  // The pointers go into the strings' own buffers, which a move of the vectors keeps in place.
  for (auto& word : exec.words_) exec.argv_.push_back(word.data());
  exec.argv_.push_back(nullptr);
  for (auto& entry : exec.env_) exec.envp_.push_back(entry.data());
  exec.envp_.push_back(nullptr);
  return exec;
}

void SudoChildExec::exec() const noexcept {
  (void)::setsid();  // forkpty's child already leads a session of its own
  // PATH is looked up in this process's environment, as before LC_ALL was set.
  ::execvpe(argv_[0], argv_.data(), envp_.data());
  // Only write(2) from here on: stdio takes locks another thread may have held at the fork.
  const char* name = ::strerrorname_np(errno);
  if (name == nullptr) name = "unknown";
  auto put = [](const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, text, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text += n;
      left -= static_cast<std::size_t>(n);
    }
  };
  put("sudo: execvp error: Err(");
  put(name);
  put(")\n");
  ::_exit(255);
}

base::Result<SudoChild> start_sudo_child(const std::optional<std::string>& su_user,
                                         const std::vector<std::string>& command_words) {
  auto exec = SudoChildExec::make(su_user, command_words);
  if (!exec) LOG_ERROR(kTarget, "Child error: {}", exec.error().message());
  SudoChild child;
  child.pid = ::forkpty(&child.master, nullptr, nullptr, nullptr);
  if (child.pid < 0) {
    std::string error = errno_text(errno);
    LOG_ERROR(kTarget, "forkpty error: {}", error);
    return std::unexpected(base::Error(error));
  }
  if (child.pid == 0) {
    // A refused command line still has a child, which ends as a failed one does, so that both
    // modes see the end of its output and its code as they do for any other failure.
    if (!exec) ::_exit(255);
    exec->exec();
  }
  return child;
}

void stop_sudo_child(pid_t pid) {
  if (pid <= 0) return;
  Reaped& r = reaped();
  std::lock_guard lock(r.mutex);
  if (r.status.contains(pid)) return;
  ::kill(pid, SIGINT);
  for (int poll = 0; poll < kStopPolls; ++poll) {
    if (reap_if_ended(pid, r.status)) return;
    std::this_thread::sleep_for(kStopPollPause);
  }
  LOG_INFO(kTarget, "Force killing child process");
  ::kill(pid, SIGKILL);
  // A killed child ends at once; reaping it here leaves no zombie behind.
  int st = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &st, 0);
  } while (w < 0 && errno == EINTR);
  if (w == pid) r.status[pid] = st;
}

base::Result<int> wait_sudo_child(pid_t pid) {
  // Waits without reaping, so that the lock is not held while the child runs: a stop from
  // another thread must not be kept waiting.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int wait_errno = rc < 0 ? errno : 0;
  Reaped& r = reaped();
  std::lock_guard lock(r.mutex);
  if (auto it = r.status.find(pid); it != r.status.end()) return it->second;
  if (wait_errno != 0) return std::unexpected(base::Error(errno_text(wait_errno)));
  int st = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &st, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid) return std::unexpected(base::Error(errno_text(errno)));
  r.status[pid] = st;
  return st;
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

}  // namespace libquorvane::platform::gtk_sudo
