#include "src/platform/gtk_sudo/terminal_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/log/log.h"
#include "src/platform/gtk_sudo/child.h"

namespace libquorvane::platform::gtk_sudo {
namespace {

constexpr std::string_view kTarget = "libquorvane::platform::gtk_sudo";
constexpr std::size_t kReadChunk = 1024;
constexpr auto kIdlePause = std::chrono::milliseconds(50);

// What the user types is the password: no copy of it outlives its use.
void wipe(std::string& text) {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

// Appends one byte; a buffer that must grow is copied and the old one wiped first.
void append_secret(std::string& text, char c) {
  if (text.size() == text.capacity()) {
    std::string bigger;
    bigger.reserve(text.capacity() * 2 + 16);
    bigger.append(text);
    wipe(text);
    text.swap(bigger);
  }
  text.push_back(c);
}

// The lines from the standard input thread to the relay loop; unbounded, as they are typed.
class LineChannel {
 public:
  ~LineChannel() { wipe_all(); }
  // Wipes the lines not taken: the process ends without destroying the channel.
  void wipe_all() {
    std::lock_guard lock(mutex_);
    for (auto& line : lines_) wipe(line);
    lines_.clear();
  }
  void send(std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back();
    lines_.back().reserve(line.size());
    lines_.back().append(line);
    wipe(line);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  enum class Take { kLine, kNone, kClosed };
  // Moves the oldest line into `out` (an empty string), without waiting.
  Take try_take(std::string& out) {
    std::lock_guard lock(mutex_);
    if (lines_.empty()) return closed_ ? Take::kClosed : Take::kNone;
    out.reserve(lines_.front().size());
    out.append(lines_.front());
    wipe(lines_.front());
    lines_.pop_front();
    return Take::kLine;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

void stdin_thread_body(std::shared_ptr<LineChannel> channel, pid_t child) {
  std::string line;
  line.reserve(256);
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      append_secret(line, c);
      c = 0;
      if (line.back() == '\n') channel->send(line);
      continue;
    }
    if (n == 0) {
      // What was typed before the end of input is a line of its own.
      if (!line.empty()) channel->send(line);
      stop_sudo_child(child);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      ::poll(&fd, 1, -1);
      continue;
    }
    LOG_INFO(kTarget, "Failed to read stdin: {}", errno_text(errno));
    stop_sudo_child(child);
    break;
  }
  wipe(line);
  channel->close();
}

void restore_echo() {
  termios attrs{};
  if (::tcgetattr(STDIN_FILENO, &attrs) != 0) return;
  attrs.c_lflag |= ECHO;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &attrs);
}

// The master non-blocking, and the terminal's echo off until the process ends.
base::Result<void> set_up_parent(int master) {
  int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(base::Error("fcntl error: " + errno_text(errno)));
  termios attrs{};
  if (::tcgetattr(STDIN_FILENO, &attrs) != 0)
    return std::unexpected(base::Error(errno_text(errno)));
  attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &attrs);
  std::atexit(restore_echo);
  return {};
}

// The complete characters of `bytes` as text; the start of a character that the next read
// completes stays in `bytes`.
std::string take_text(std::string& bytes) {
  std::size_t end = bytes.size();
  for (std::size_t i = 0; i < bytes.size();) {
    base::Utf8Char ch = base::utf8_char_at(bytes, i);
    if (ch.cut_short) {
      end = i;
      break;
    }
    i += ch.length;
  }
  std::string text = base::utf8_lossy(std::string_view(bytes).substr(0, end));
  bytes.erase(0, end);
  return text;
}

// Writes what it can of `pending` to the master; false on an error other than a full buffer.
bool write_pending(int master, std::string& pending) {
  while (!pending.empty()) {
    ssize_t n = ::write(master, pending.data(), pending.size());
    if (n > 0) {
      ::explicit_bzero(pending.data(), static_cast<std::size_t>(n));
      pending.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  wipe(pending);
  return true;
}

void relay(int master, pid_t child, LineChannel& channel) {
  char buffer[kReadChunk];
  std::string undecoded;
  std::string pending;  // a line (or what is left of it) still to be written to the child
  for (;;) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n == 0) {
      LOG_INFO(kTarget, "read from child: EOF");
      break;
    }
    if (n > 0) {
      undecoded.append(buffer, static_cast<std::size_t>(n));
      std::string text = take_text(undecoded);
      std::fwrite(text.data(), 1, text.size(), stdout);
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        LOG_ERROR(kTarget, "flush failed: {}", errno_text(errno));
        stop_sudo_child(child);
        break;
      }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::this_thread::sleep_for(kIdlePause);
    } else if (errno != EINTR) {
      LOG_INFO(kTarget, "Read child error: {}", errno_text(errno));
      break;
    }

    if (pending.empty()) {
      LineChannel::Take take = channel.try_take(pending);
      if (take == LineChannel::Take::kNone) continue;
      if (take == LineChannel::Take::kClosed) {
        LOG_ERROR(kTarget, "receive error: {}", "Disconnected");
        stop_sudo_child(child);
        break;
      }
    }
    if (!write_pending(master, pending)) {
      LOG_ERROR(kTarget, "write error: {}", errno_text(errno));
      wipe(pending);
      stop_sudo_child(child);
      break;
    }
  }
  wipe(pending);
  channel.wipe_all();
  ::explicit_bzero(buffer, sizeof buffer);
}

}  // namespace

void run_terminal_mode(const std::vector<std::string>& command_words) {
  auto started = start_sudo_child(std::nullopt, command_words);
  if (!started) std::exit(255);
  const pid_t child = started->pid;
  const int master = started->master;

  if (auto setup = set_up_parent(master); !setup) {
    LOG_ERROR(kTarget, "Parent error: {}", setup.error().message());
    stop_sudo_child(child);
    std::exit(255);
  }

  auto channel = std::make_shared<LineChannel>();
  // Detached: it may sit in a read of standard input when the process ends.
  std::thread(stdin_thread_body, channel, child).detach();
  relay(master, child, *channel);

  auto status = wait_sudo_child(child);
  LOG_INFO(kTarget, "waitpid status: {}",
           status ? wait_status_text(*status) : "error: " + status.error().message());
  ::close(master);
  if (status && WIFEXITED(*status)) std::exit(WEXITSTATUS(*status));
  std::exit(255);
}

}  // namespace libquorvane::platform::gtk_sudo
