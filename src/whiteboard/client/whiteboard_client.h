#pragma once

// The per-user server's side of the pointer overlay: the registry of the peers' pointers to
// show, the hold-back of their moves, the overlay process ("--whiteboard") started when none
// answers, and the one IPC connection ("_whiteboard") every forwarded event goes out on.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "libs/base/result.h"
#include "src/ipc/data/data.h"
#include "src/server/interfaces/cursor_overlay.h"
#include "src/whiteboard/server/whiteboard_ipc.h"

namespace libquorvane::whiteboard::client {

using server::kLabelChars;
using server::kWhiteboardPostfix;
using server::kWhiteboardRole;

using server::Pair;

// What the client reaches outside itself; the program's answer is ProgramClientHost.
class ClientHost {
 public:
  virtual ~ClientHost() = default;
  virtual bool runs_as_root() = 0;
  // The account whose endpoint the overlay opens when it is not this process's own: the desktop
  // user a start through sudo runs it as; none when the process runs as itself.
  virtual std::optional<std::uint32_t> overlay_uid() = 0;
  // The active desktop user's account has no login shell (the overlay could not start there).
  virtual bool desktop_user_nologin() = 0;
  // The overlay process as this process's user, or through sudo as the desktop user.
  virtual base::Result<pid_t> spawn_overlay() = 0;
  virtual base::Result<pid_t> sudo_overlay() = 0;
  // The server's reaper collects the child when it exits.
  virtual void add_child(pid_t pid) = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Runs `body` on a new detached thread.
  virtual void spawn_thread(std::function<void()> body) = 0;
  // Pauses the calling thread (the shutdown's wait before the channel closes).
  virtual void pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }
};

// The pauses of the start and the loop; tests shorten them.
struct ClientTimings {
  std::chrono::milliseconds connect_timeout{1000};
  std::chrono::milliseconds connect_pause{300};
  int connect_attempts = 20;
  int sudo_attempts = 10;
  std::chrono::milliseconds sudo_pause{1000};
  std::chrono::milliseconds nologin_recheck{1000};
  std::chrono::milliseconds flush_period{300};
  std::chrono::milliseconds flush_age{301};
  std::chrono::milliseconds shutdown_pause{300};
};

class WhiteboardClient {
 public:
  explicit WhiteboardClient(ClientHost& host, std::string postfix = std::string(kWhiteboardPostfix),
                            ClientTimings timings = {});
  ~WhiteboardClient();
  WhiteboardClient(const WhiteboardClient&) = delete;
  WhiteboardClient& operator=(const WhiteboardClient&) = delete;

  // The peer set show_my_cursor to Yes: the client thread (one at a time; a Yes while it runs
  // joins it), then the key's entry unless it is there.
  void show(const std::string& key);
  // Registers the key only (what show does after the thread).
  void register_key(const std::string& key);
  // One pointer event of a registered key; moves are held back, every 4th goes out at once.
  void cursor_update(const std::string& key, ipc::CustomEvent event);
  // The key's pointer goes away (No, or the end of its connection): `Clear` goes out; the last
  // removal shuts the client down.
  void cursor_remove(const std::string& key);

  // A client loop runs (its sender is published).
  bool running();
  // No client thread exists.
  bool idle();

 private:
  struct CursorEntry {
    std::optional<ipc::CustomEvent> pending;
    std::chrono::steady_clock::time_point last_update;
    std::uint64_t count = 0;
    std::pair<float, float> last_position{0.0f, 0.0f};
  };
  class Channel;

  void client_thread();
  base::Result<void> client_start();
  void shutdown();
  void sender_clear();
  void event_send(CursorEntry& entry, const std::string& key, ipc::CustomEvent event);
  void put(Pair pair);
  std::vector<Pair> take_due_moves();
  bool registry_empty();

  ClientHost& host_;
  std::string postfix_;
  ClientTimings timings_;

  std::mutex cursors_mutex_;  // WHITEBOARD_CURSORS: taken before sender_mutex_, never after
  std::map<std::string, CursorEntry> cursors_;

  std::shared_mutex sender_mutex_;  // WHITEBOARD_SENDER
  std::shared_ptr<Channel> sender_;

  // Starts and shutdowns one at a time, each whole.
  std::mutex lifecycle_mutex_;

  std::mutex thread_mutex_;
  bool thread_active_ = false;
  bool again_ = false;  // a Yes came while the thread was there
  int shutdowns_running_ = 0;
  bool shutdown_waiting_ = false;  // a shutdown thread has not yet had its turn
  std::condition_variable threads_done_;
};

// The program's client over this machine: the running program's overlay, the server's reaper.
class ProgramClientHost final : public ClientHost {
 public:
  explicit ProgramClientHost(std::function<void(pid_t)> add_child)
      : add_child_(std::move(add_child)) {}
  bool runs_as_root() override;
  std::optional<std::uint32_t> overlay_uid() override;
  bool desktop_user_nologin() override;
  base::Result<pid_t> spawn_overlay() override;
  base::Result<pid_t> sudo_overlay() override;
  void add_child(pid_t pid) override {
    if (add_child_) add_child_(pid);
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void spawn_thread(std::function<void()> body) override;

 private:
  std::function<void(pid_t)> add_child_;
};

// The connection's cursor-overlay port over a client.
class WhiteboardCursorOverlay final : public ::libquorvane::server::interfaces::CursorOverlay {
 public:
  explicit WhiteboardCursorOverlay(WhiteboardClient& client) : client_(client) {}
  bool is_x11() override;
  bool xwayland_available() override;
  void start(const std::string& name) override { client_.show(name); }
  void end(const std::string& name) override { client_.cursor_remove(name); }

 private:
  WhiteboardClient& client_;
};

}  // namespace libquorvane::whiteboard::client
