#pragma once

// Tells named subscribers that the desktop clipboard changed. One watching thread runs while
// anybody subscribes; it is stopped and joined when the last subscriber leaves. The listener
// also keeps a readiness flag (the watcher really watches) and a change counter.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"

namespace libquorvane::clipboard {

struct ClipboardListenerEvent {
  enum class Kind { kChanged, kStopped, kFailed };
  Kind kind = Kind::kChanged;
  std::string error;  // for kFailed
  bool operator==(const ClipboardListenerEvent&) const = default;
};

using ListenerSender = vqz_common::runtime::ChannelSender<ClipboardListenerEvent>;

// The watcher's stop signal: a rendezvous. signal() blocks until the watcher takes it, or returns
// at once once the watcher's side is gone.
class StopSignal {
 public:
  StopSignal();
  // Listener side.
  void signal();
  // Watcher side: waits up to `limit` for the signal; true (and the signal taken) when it came.
  bool wait(std::chrono::milliseconds limit);
  // Watcher side: the watcher no longer listens (it ended).
  void close_receiver();
  // Watcher side: a descriptor that turns readable once the signal has come, for a watcher that
  // sleeps in poll() on its display too (wait() then takes the signal); -1 when none could be
  // made, and the watcher looks at wait() every so often instead.
  int wake_fd() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The program's callbacks, called by the watcher on the listener thread.
class ClipboardListenerHandler {
 public:
  enum class Decision { kContinue, kStop };
  virtual ~ClipboardListenerHandler() = default;
  virtual void on_change() = 0;
  virtual Decision on_error(const std::string& error) = 0;
  virtual void on_ready() = 0;
};

// Watches the desktop clipboard (X11 or Wayland) until the stop signal.
class ClipboardWatcher {
 public:
  virtual ~ClipboardWatcher() = default;
  // Blocks; success when stopped by the signal, an error when a callback stopped it with one or
  // no display server could be reached.
  virtual base::Result<void> run(ClipboardListenerHandler& handler, StopSignal& stop) = 0;
};

using WatcherFactory = std::function<std::unique_ptr<ClipboardWatcher>()>;

class ClipboardListener {
 public:
  explicit ClipboardListener(WatcherFactory factory);
  // Stops a running thread.
  ~ClipboardListener();
  ClipboardListener(const ClipboardListener&) = delete;
  ClipboardListener& operator=(const ClipboardListener&) = delete;

  // Registers `sender` under `name` (replacing an earlier one, which gets no Stopped) and starts
  // the thread when none runs.
  base::Result<void> subscribe(std::string name, ListenerSender sender);
  // Removes `name` (sending it Stopped); stops and joins the thread when nobody is left.
  void unsubscribe(std::string_view name);
  bool is_listener_ready();
  // Blocks at most `limit`: at once when ready; "Clipboard listener has not started" when no
  // thread was ever started; an error when the thread ends unready or the limit passes.
  base::Result<void> wait_listener_ready(std::chrono::milliseconds limit);
  std::uint64_t clipboard_change_count() const { return change_count_.load(); }

 private:
  struct Registry;
  struct Ready;
  class Handler;
  struct Running;

  WatcherFactory factory_;
  std::mutex state_mutex_;  // before the registry's
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<Running> handle_;
  std::shared_ptr<Ready> ready_;
  std::atomic<std::uint64_t> change_count_{0};
};

}  // namespace libquorvane::clipboard
