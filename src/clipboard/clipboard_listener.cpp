#include "src/clipboard/clipboard_listener.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <vector>

#include "libs/vqz_common/log/log.h"

namespace libquorvane::clipboard {
namespace {
constexpr const char* kTarget = "libquorvane::clipboard::clipboard_listener";
}  // namespace

struct StopSignal::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  bool taken = false;
  bool receiver_gone = false;
  // Readable from the signal on (see wake_fd).
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~State() {
    if (wake >= 0) ::close(wake);
  }
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::signal() {
  std::unique_lock lock(state_->mutex);
  state_->requested = true;
  if (state_->wake >= 0) {
    const std::uint64_t one = 1;
    // A counter that is already set stays readable: nothing to do when this fails.
    [[maybe_unused]] const ssize_t written = ::write(state_->wake, &one, sizeof one);
  }
  state_->changed.notify_all();
  state_->changed.wait(lock, [&] { return state_->taken || state_->receiver_gone; });
}

bool StopSignal::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->requested; })) return false;
  state_->taken = true;
  state_->changed.notify_all();
  return true;
}

int StopSignal::wake_fd() const { return state_->wake; }

void StopSignal::close_receiver() {
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  state_->changed.notify_all();
}

struct ClipboardListener::Registry {
  std::mutex mutex;
  std::vector<std::pair<std::string, ListenerSender>> entries;  // in registration order

  void send_all(const ClipboardListenerEvent& event) {
    std::lock_guard lock(mutex);
    for (auto& [name, sender] : entries) sender.send(event);
  }
};

// A single-value broadcast: one writer, any number of readers.
struct ClipboardListener::Ready {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;
  bool writer_alive = true;

  void set_true() {
    std::lock_guard lock(mutex);
    value = true;
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex);
    writer_alive = false;
    changed.notify_all();
  }
  bool get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

class ClipboardListener::Handler : public ClipboardListenerHandler {
 public:
  Handler(std::shared_ptr<Registry> registry, std::shared_ptr<Ready> ready,
          std::atomic<std::uint64_t>& count)
      : registry_(std::move(registry)), ready_(std::move(ready)), count_(count) {}
  void on_change() override {
    count_.fetch_add(1);
    registry_->send_all({ClipboardListenerEvent::Kind::kChanged, {}});
  }
  Decision on_error(const std::string& error) override {
    registry_->send_all(
        {ClipboardListenerEvent::Kind::kFailed, "Clipboard listener error: " + error});
    return ready_ ? Decision::kStop : Decision::kContinue;
  }
  void on_ready() override {
    count_.fetch_add(1);
    auto ready = std::exchange(ready_, nullptr);
    if (!ready) return;
    ready->set_true();
    ready->close();
  }

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Ready> ready_;  // until readiness is reported
  std::atomic<std::uint64_t>& count_;
};

struct ClipboardListener::Running {
  StopSignal stop;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::string> panic = std::make_shared<std::string>();

  bool is_finished() const { return finished->load(); }
  void stop_and_join() {
    stop.signal();
    if (thread.joinable()) thread.join();
  }
  // A handle dropped without a join: signal, then let the thread go.
  ~Running() {
    if (thread.joinable()) {
      if (is_finished()) {
        thread.join();
      } else {
        stop.signal();
        thread.detach();
      }
    }
  }
};

ClipboardListener::ClipboardListener(WatcherFactory factory)
    : factory_(std::move(factory)), registry_(std::make_shared<Registry>()) {}

ClipboardListener::~ClipboardListener() {
  std::lock_guard lock(state_mutex_);
  if (handle_) {
    handle_->stop_and_join();
    handle_.reset();
  }
}

base::Result<void> ClipboardListener::subscribe(std::string name, ListenerSender sender) {
  LOG_INFO(kTarget, "Subscribe clipboard listener: {}", name);
  std::lock_guard state(state_mutex_);
  {
    std::lock_guard lock(registry_->mutex);
    auto it = std::find_if(registry_->entries.begin(), registry_->entries.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it != registry_->entries.end()) {
      it->second = std::move(sender);
    } else {
      registry_->entries.emplace_back(name, std::move(sender));
    }
  }
  if (handle_ && handle_->is_finished()) {
    LOG_WARN(kTarget, "Cleaning up stale clipboard listener handle");
    auto stale = std::move(handle_);
    if (stale->thread.joinable()) stale->thread.join();
    if (!stale->panic->empty()) {
      LOG_ERROR(kTarget, "Clipboard listener thread panicked during stale cleanup: \"{}\"",
                *stale->panic);
    }
  }
  if (!handle_) {
    LOG_INFO(kTarget, "Start clipboard listener thread");
    auto ready = std::make_shared<Ready>();
    auto running = std::make_unique<Running>();
    std::promise<std::string> report;  // empty text: the watcher exists
    auto reported = report.get_future();
    try {
      running->thread =
          std::thread([factory = factory_, registry = registry_, ready, &count = change_count_,
                       stop = running->stop, finished = running->finished, panic = running->panic,
                       report = std::move(report)]() mutable {
            StopSignal signal = stop;
            try {
              auto watcher = factory ? factory() : nullptr;
              if (!watcher) {
                report.set_value("Failed to create clipboard listener: no clipboard watcher");
                finished->store(true);
                ready->close();
                signal.close_receiver();
                return;
              }
              report.set_value("");
              Handler handler(registry, ready, count);
              LOG_DEBUG(kTarget, "Clipboard listener started");
              auto ran = watcher->run(handler, signal);
              if (ran) {
                LOG_DEBUG(kTarget, "Clipboard listener stopped");
              } else {
                LOG_ERROR(kTarget, "Failed to run clipboard listener: {}", ran.error().message());
              }
            } catch (const std::exception& e) {
              *panic = e.what();
            } catch (...) {
              *panic = "unknown panic";
            }
            // Finished first: whoever sees readiness closed also sees the thread ended.
            finished->store(true);
            ready->close();
            signal.close_receiver();
          });
    } catch (const std::system_error& e) {
      return base::make_error(std::string("Failed to create clipboard listener: ") + e.what());
    }
    std::string text;
    try {
      text = reported.get();
    } catch (const std::future_error&) {
      text = "Failed to create clipboard listener: receiving on a closed channel";
    }
    if (!text.empty()) {
      running->thread.detach();
      running.reset();
      return base::make_error(text);
    }
    handle_ = std::move(running);
    ready_ = std::move(ready);
    LOG_INFO(kTarget, "Clipboard listener thread started");
  }
  LOG_INFO(kTarget, "Clipboard listener subscribed: {}", name);
  return {};
}

void ClipboardListener::unsubscribe(std::string_view name) {
  LOG_INFO(kTarget, "Unsubscribe clipboard listener: {}", name);
  std::lock_guard state(state_mutex_);
  bool empty = false;
  {
    std::lock_guard lock(registry_->mutex);
    auto it = std::find_if(registry_->entries.begin(), registry_->entries.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it != registry_->entries.end()) {
      it->second.send({ClipboardListenerEvent::Kind::kStopped, {}});
      registry_->entries.erase(it);
    }
    empty = registry_->entries.empty();
  }
  if (empty && handle_) {
    auto running = std::move(handle_);
    LOG_INFO(kTarget, "Stop clipboard listener thread");
    running->stop_and_join();
    LOG_INFO(kTarget, "Clipboard listener thread stopped");
  }
  LOG_INFO(kTarget, "Clipboard listener unsubscribed: {}", name);
}

bool ClipboardListener::is_listener_ready() {
  std::lock_guard state(state_mutex_);
  return ready_ && ready_->get() && handle_ && !handle_->is_finished();
}

base::Result<void> ClipboardListener::wait_listener_ready(std::chrono::milliseconds limit) {
  std::shared_ptr<Ready> ready;
  {
    std::lock_guard state(state_mutex_);
    ready = ready_;
  }
  if (!ready) return base::make_error("Clipboard listener has not started");
  std::unique_lock lock(ready->mutex);
  bool settled =
      ready->changed.wait_for(lock, limit, [&] { return ready->value || !ready->writer_alive; });
  if (ready->value) return {};
  if (!settled)
    return base::make_error("Timed out waiting for the clipboard listener",
                            base::ErrorKind::kTimeout);
  return base::make_error("Clipboard listener readiness channel closed");
}

}  // namespace libquorvane::clipboard
