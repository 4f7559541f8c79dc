#include "src/whiteboard/client/whiteboard_client.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <condition_variable>
#include <thread>
#include <vector>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/log/log.h"
#include "src/common/startup/startup_helpers.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_connection.h"
#include "src/platform/linux/desktop_checks.h"
#include "src/platform/linux/sudo_env.h"

namespace libquorvane::whiteboard::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "libquorvane::whiteboard::client";
using Clock = std::chrono::steady_clock;

void log_ignored(std::string_view what, const char* file, int line) {
  LOG_DEBUG(kTarget, "{}, libquorvane::whiteboard::client:{}:{}", what, file, line);
}
#define WB_IGNORED(what) log_ignored(what, __FILE__, __LINE__)

bool is_cursor_move(const ipc::CustomEvent& event) {
  const auto* cursor = std::get_if<ipc::custom_event::Cursor>(&event.value);
  return cursor && cursor->value.btns == 0;
}

ipc::Data whiteboard_data(Pair pair) { return ipc::Data{ipc::data::Whiteboard{std::move(pair)}}; }

// The label's characters of the text (as the overlay counts them, a broken piece as one): the
// peer's name rides on every event, and what the overlay would not show is not carried.
void cut_to_label(std::string& text) {
  std::size_t offset = 0;
  for (std::size_t chars = 0; offset < text.size() && chars < kLabelChars; ++chars)
    offset += base::utf8_char_at(text, offset).length;
  text.resize(offset);
}

// Kills `pid` only while it is still this process's running child. The server's reaper collects
// a started process as soon as it ends (a sudo that wants a password ends at once), and its
// number may then name another process of the machine: that one is left alone.
void kill_running_child(pid_t pid) {
  // By system call: this C library's <sys/pidfd.h> declares its wrappers without C linkage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  siginfo_t info{};
  // Through the descriptor, so the process asked about is the one signalled; a process that is
  // not our child (ECHILD) or has already ended is not.
  if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == 0)
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

}  // namespace

// The client channel: unbounded, first in first out; the loop owns the receiving end and is
// woken on its own thread for every put.
class WhiteboardClient::Channel {
 public:
  explicit Channel(asio::io_context& io) : io_(&io), wake_(io) {}

  // False once the sending end was dropped or the loop has gone.
  bool put(Pair pair) {
    std::lock_guard lock(mutex_);
    if (closed_ || !io_) return false;
    queue_.push_back(std::move(pair));
    wake_locked();
    return true;
  }
  void close_sending_end() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (io_) wake_locked();
  }
  void receiver_gone() {
    std::lock_guard lock(mutex_);
    io_ = nullptr;
  }
  // The next pair, or none: `closed` tells whether none will ever come.
  std::optional<Pair> take(bool& closed) {
    std::lock_guard lock(mutex_);
    closed = closed_;
    if (queue_.empty()) return std::nullopt;
    Pair pair = std::move(queue_.front());
    queue_.pop_front();
    return pair;
  }
  asio::steady_timer& wake_timer() { return wake_; }

 private:
  void wake_locked() {
    asio::post(*io_, [this] { wake_.cancel(); });
  }
  std::mutex mutex_;
  asio::io_context* io_;
  asio::steady_timer wake_;
  std::deque<Pair> queue_;
  bool closed_ = false;
};

WhiteboardClient::WhiteboardClient(ClientHost& host, std::string postfix, ClientTimings timings)
    : host_(host), postfix_(std::move(postfix)), timings_(timings) {}

WhiteboardClient::~WhiteboardClient() {
  // Tests own their clients; the program's lives as long as the process. Threads still running
  // hold `this`, so wait for them.
  {
    std::unique_lock lock(sender_mutex_);
    if (sender_) sender_->close_sending_end();
    sender_.reset();
  }
  std::unique_lock lock(thread_mutex_);
  threads_done_.wait(lock, [this] { return !thread_active_ && shutdowns_running_ == 0; });
}

bool WhiteboardClient::running() {
  std::shared_lock lock(sender_mutex_);
  return sender_ != nullptr;
}

bool WhiteboardClient::idle() {
  std::lock_guard lock(thread_mutex_);
  return !thread_active_ && shutdowns_running_ == 0;
}

bool WhiteboardClient::registry_empty() {
  std::lock_guard lock(cursors_mutex_);
  return cursors_.empty();
}

void WhiteboardClient::register_key(const std::string& key) {
  std::lock_guard lock(cursors_mutex_);
  cursors_.try_emplace(key, CursorEntry{std::nullopt, host_.now(), 0, {0.0f, 0.0f}});
}

void WhiteboardClient::show(const std::string& key) {
  bool start = false;
  {
    std::lock_guard lock(thread_mutex_);
    if (thread_active_) {
      again_ = true;
    } else {
      thread_active_ = true;
      start = true;
    }
  }
  if (start)
    host_.spawn_thread([this] { client_thread(); });
  else
    LOG_WARN(kTarget, "Whiteboard already started");
  register_key(key);
}

void WhiteboardClient::cursor_update(const std::string& key, ipc::CustomEvent event) {
  std::lock_guard lock(cursors_mutex_);
  auto found = cursors_.find(key);
  if (found == cursors_.end()) return;
  CursorEntry& entry = found->second;
  auto* cursor = std::get_if<ipc::custom_event::Cursor>(&event.value);
  if (!cursor) {
    event_send(entry, key, std::move(event));
    return;
  }
  cut_to_label(cursor->value.text);
  entry.count += 1;
  entry.last_update = host_.now();
  if (cursor->value.btns != 0) {
    if (entry.pending) {
      ipc::CustomEvent held = std::move(*entry.pending);
      entry.pending.reset();
      event_send(entry, key, std::move(held));
      entry.count = 0;
    }
    ipc::Cursor click = cursor->value;
    click.x = entry.last_position.first;
    click.y = entry.last_position.second;
    event_send(entry, key, ipc::CustomEvent{ipc::custom_event::Cursor{std::move(click)}});
    return;
  }
  if (entry.count <= 3) {
    entry.pending = std::move(event);
    return;
  }
  entry.count = 0;
  entry.pending.reset();
  event_send(entry, key, std::move(event));
}

void WhiteboardClient::event_send(CursorEntry& entry, const std::string& key,
                                  ipc::CustomEvent event) {
  if (is_cursor_move(event)) {
    const auto& cursor = std::get<ipc::custom_event::Cursor>(event.value).value;
    entry.last_position = {cursor.x, cursor.y};
  }
  put(Pair{key, std::move(event)});
}

void WhiteboardClient::put(Pair pair) {
  std::shared_lock lock(sender_mutex_);
  if (!sender_) return;
  if (!sender_->put(std::move(pair))) WB_IGNORED("SendError(\"channel closed\")");
}

void WhiteboardClient::cursor_remove(const std::string& key) {
  bool empty = false;
  {
    std::lock_guard lock(cursors_mutex_);
    cursors_.erase(key);
    empty = cursors_.empty();
  }
  put(Pair{key, ipc::CustomEvent{ipc::custom_event::Clear{}}});
  if (!empty) return;
  {
    std::lock_guard lock(thread_mutex_);
    // A shutdown that still waits for its turn (behind a start) does this one's work as well:
    // a peer switching its pointer off again and again adds no thread per switch.
    if (shutdown_waiting_) return;
    shutdown_waiting_ = true;
    ++shutdowns_running_;
  }
  try {
    host_.spawn_thread([this] {
      shutdown();
      std::lock_guard lock(thread_mutex_);
      --shutdowns_running_;
      threads_done_.notify_all();
    });
  } catch (...) {
    std::lock_guard lock(thread_mutex_);
    shutdown_waiting_ = false;
    --shutdowns_running_;
    threads_done_.notify_all();
    throw;
  }
}

void WhiteboardClient::shutdown() {
  std::lock_guard serial(lifecycle_mutex_);
  {
    // From here on a removal needs a shutdown of its own: a start may come after this one.
    std::lock_guard lock(thread_mutex_);
    shutdown_waiting_ = false;
  }
  {
    std::unique_lock lock(sender_mutex_);
    if (!sender_) return;
    if (!sender_->put(Pair{std::string(), ipc::CustomEvent{ipc::custom_event::Exit{}}}))
      WB_IGNORED("SendError(\"channel closed\")");
  }
  // The pause goes without the slot's lock: the input thread and the connections' tasks that
  // send meanwhile would otherwise wait for it. What they put behind the Exit is never sent,
  // the loop ends at the Exit. No start can publish another sender before the slot is cleared
  // below, as the lifecycle lock is held throughout.
  host_.pause(timings_.shutdown_pause);
  std::unique_lock lock(sender_mutex_);
  if (sender_) sender_->close_sending_end();
  sender_.reset();
}

void WhiteboardClient::sender_clear() {
  std::unique_lock lock(sender_mutex_);
  if (sender_) sender_->close_sending_end();
  sender_.reset();
}

std::vector<Pair> WhiteboardClient::take_due_moves() {
  std::vector<Pair> due;
  std::lock_guard lock(cursors_mutex_);
  const auto now = host_.now();
  for (auto& [key, entry] : cursors_) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.last_update);
    if (age < timings_.flush_age || !entry.pending) continue;
    due.emplace_back(key, std::move(*entry.pending));
    entry.pending.reset();
    entry.count = 0;
  }
  return due;
}

void WhiteboardClient::client_thread() {
  for (;;) {
    auto done = client_start();
    if (!done) WB_IGNORED(fmt::format("Error({:?})", done.error().message()));
    std::lock_guard lock(thread_mutex_);
    if (again_ && !registry_empty()) {
      again_ = false;
      continue;
    }
    again_ = false;
    thread_active_ = false;
    threads_done_.notify_all();
    return;
  }
}

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

base::Result<void> WhiteboardClient::client_start() {
  asio::io_context io;
  auto channel = std::make_shared<Channel>(io);
  auto body = [&]() -> asio::awaitable<base::Result<void>> {
    std::unique_lock serial(lifecycle_mutex_);
    if (running()) {
      LOG_WARN(kTarget, "Whiteboard already started");
      co_return base::Result<void>{};
    }
    while (host_.desktop_user_nologin()) {
      // Nobody waits for the overlay any longer.
      if (registry_empty()) co_return base::make_error("no cursor left to show");
      co_await pause(timings_.nologin_recheck);
    }
    const auto timeout = static_cast<std::uint64_t>(timings_.connect_timeout.count());
    // A root server's overlay runs as the desktop user and serves that user's endpoint.
    const std::optional<std::uint32_t> uid =
        host_.runs_as_root() ? host_.overlay_uid() : std::nullopt;
    auto connect = [&]() -> asio::awaitable<base::Result<ipc::IpcConnection>> {
      if (!uid) co_return co_await ipc::ipc_connect(timeout, postfix_);
      const std::string path =
          (vqz_common::config::ipc_dir(*uid, postfix_) / ("ipc" + postfix_)).string();
      co_return co_await ipc::connect_ipc_path_of(path, timeout, *uid);
    };
    auto connection = co_await connect();
    if (!connection) {
      std::optional<pid_t> started;
      if (host_.runs_as_root()) {
        for (int attempt = 1;; ++attempt) {
          LOG_DEBUG(kTarget, "Start whiteboard");
          auto pid = host_.sudo_overlay();
          if (pid) {
            started = *pid;
            break;
          }
          LOG_ERROR(kTarget, "Failed to run whiteboard: {}", pid.error().message());
          if (attempt >= timings_.sudo_attempts) co_return std::unexpected(pid.error());
          co_await pause(timings_.sudo_pause);
        }
      } else {
        LOG_DEBUG(kTarget, "Start whiteboard");
        auto pid = host_.spawn_overlay();
        if (!pid) co_return std::unexpected(pid.error());
        started = *pid;
      }
      host_.add_child(*started);
      for (int attempt = 0; attempt < timings_.connect_attempts && !connection; ++attempt) {
        co_await pause(timings_.connect_pause);
        connection = co_await connect();
      }
      if (!connection) {
        // An overlay nobody will ever talk to would stay on the desktop: it goes.
        kill_running_child(*started);
        co_return base::make_error("Failed to connect to connection manager");
      }
    }
    {
      std::unique_lock lock(sender_mutex_);
      if (sender_) sender_->close_sending_end();
      sender_ = channel;
    }
    serial.unlock();

    ipc::IpcConnection& ipc = *connection;
    auto send = [&](Pair pair) -> asio::awaitable<void> {
      auto sent = co_await ipc::ipc_send(ipc, whiteboard_data(std::move(pair)));
      if (!sent) WB_IGNORED(fmt::format("Error({:?})", sent.error().message()));
    };
    auto next_tick = Clock::now() + timings_.flush_period;
    base::Result<void> result = base::make_error("expected");
    for (;;) {
      bool closed = false;
      if (auto pair = channel->take(closed)) {
        if (std::holds_alternative<ipc::custom_event::Exit>(pair->second.value)) {
          co_await send(Pair{std::string(), ipc::CustomEvent{ipc::custom_event::Exit{}}});
          result = {};
          break;
        }
        co_await send(std::move(*pair));
        next_tick = Clock::now() + timings_.flush_period;
        continue;
      }
      if (closed) break;
      if (Clock::now() >= next_tick) {
        for (auto& due : take_due_moves()) co_await send(std::move(due));
        const auto now = Clock::now();
        while (next_tick <= now) next_tick += timings_.flush_period;
        continue;
      }
      channel->wake_timer().expires_at(next_tick);
      boost::system::error_code ignored;
      co_await channel->wake_timer().async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    sender_clear();
    ipc.close();
    co_return result;
  };
  auto future = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  channel->receiver_gone();
  try {
    return future.get();
  } catch (const std::exception& e) {
    sender_clear();
    return base::make_error(e.what());
  }
}

bool ProgramClientHost::runs_as_root() {
  // The reentrant lookup: the classic one hands out one entry for the whole process, which any
  // other thread's lookup may overwrite while the name is compared.
  return base::platform::effective_user_name() == "root";
}

std::optional<std::uint32_t> ProgramClientHost::overlay_uid() {
  platform::linux::MachineDesktopUsers users;
  const std::string uid = users.active_user_for_sudo().uid;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
  if (uid.empty() || error != std::errc() || end != uid.data() + uid.size()) return std::nullopt;
  return value;
}

bool ProgramClientHost::desktop_user_nologin() {
  // The active desktop user's account, which the overlay serves (and runs as when started through
  // sudo), not this process's: as root that one always has a shell. This process's own account
  // when nobody sits at the desktop.
  if (auto uid = overlay_uid()) return platform::linux::is_nologin_shell_user_of(*uid);
  return platform::linux::is_nologin_shell_user();
}

base::Result<pid_t> ProgramClientHost::spawn_overlay() {
  return common::spawn_self_process({std::string(kWhiteboardRole)});
}

base::Result<pid_t> ProgramClientHost::sudo_overlay() {
  platform::linux::MachineDesktopUsers users;
  platform::linux::MachineProcessStarter starter;
  return platform::linux::run_with_sudo_env({std::string(kWhiteboardRole)}, std::nullopt,
                                            std::nullopt, users, starter);
}

void ProgramClientHost::spawn_thread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

bool WhiteboardCursorOverlay::is_x11() { return ::base::platform::linux::is_x11(); }

bool WhiteboardCursorOverlay::xwayland_available() {
  ::base::platform::linux::LoginSessions shell(::base::platform::linux::system_command_runner());
  auto display = platform::linux::get_xwayland_display(shell);
  return display && display->has_value();
}

}  // namespace libquorvane::whiteboard::client
