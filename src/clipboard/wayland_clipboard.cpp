#include "src/clipboard/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <variant>

#include "libs/base/image/png.h"
#include "src/clipboard/wayland_data_control.h"
#include "src/clipboard/wayland_mime.h"

namespace libquorvane::clipboard {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kConnectWait = 5s;
constexpr auto kAnswerWait = 1s;
constexpr auto kInitialSelectionWait = 5s;
constexpr auto kWatchStep = 30ms;
constexpr auto kStopStep = 100ms;

bool wayland_display_set() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

std::optional<Bytes> rgba_to_png(const RgbaEntry& rgba) {
  auto png = base::image::encode_png(rgba.pixels, rgba.width, rgba.height);
  if (!png) return std::nullopt;
  return std::move(*png);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

class WaylandContext : public ClipboardContext {
 public:
  static base::Result<std::unique_ptr<ClipboardContext>> open() {
    auto dc = DataControl::connect();
    if (!dc) return std::unexpected(dc.error());
    if (auto r = (*dc)->create_device(); !r) return std::unexpected(r.error());
    // The device's first selection is known once the compositor has answered.
    if (!(*dc)->sync(kConnectWait, false)) {
      return base::make_error("the Wayland compositor did not answer: " + (*dc)->broken_reason());
    }
    auto context = std::unique_ptr<WaylandContext>(new WaylandContext(std::move(*dc)));
    try {
      context->loop_ = std::thread([raw = context.get()] { raw->serve(); });
    } catch (const std::system_error& e) {
      return base::make_error(std::string("cannot start the clipboard thread: ") + e.what());
    }
    return std::unique_ptr<ClipboardContext>(std::move(context));
  }

  ~WaylandContext() override {
    stop_ = true;
    dc_->wake();
    if (loop_.joinable()) loop_.join();
  }

  base::Result<std::vector<ClipboardEntry>> read(
      const std::vector<FormatRequest>& formats) override {
    std::vector<ClipboardEntry> out(formats.size(), AbsentEntry{});
    if (!dc_->sync(kAnswerWait, true)) return base::make_error(dc_->broken_reason());
    const auto offered = dc_->selection_mimes();
    if (offered.empty()) return out;
    for (std::size_t i = 0; i < formats.size(); ++i) {
      auto mime = choose_read_mime(formats[i], offered);
      if (!mime) continue;
      auto bytes = receive(*mime);
      if (!bytes) {
        if (bytes.error().kind() == kClipboardOccupied) return std::unexpected(bytes.error());
        continue;  // too large, too slow or gone: absent
      }
      out[i] = entry_from_bytes(formats[i], std::move(*bytes));
    }
    return out;
  }

  base::Result<void> write(std::vector<ClipboardEntry> entries, Selection selection) override {
    auto formats = offer_for_entries(std::move(entries), rgba_to_png);
    if (auto r = dc_->set_selection(std::move(formats), selection); !r) return r;
    if (!dc_->sync(kAnswerWait, true)) {
      return base::make_error("the compositor did not take the selection: " + dc_->broken_reason());
    }
    return {};
  }

 private:
  explicit WaylandContext(std::unique_ptr<DataControl> dc) : dc_(std::move(dc)) {}

  // The event loop: the compositor's events and the readers of our content.
  void serve() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    while (!stop_) {
      if (!dc_->turn(100ms)) return;
    }
  }

  // Another program's data in `mime`, read through a pipe.
  base::Result<Bytes> receive(const std::string& mime) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return base::make_error("no pipe for the clipboard");
    Fd reader(ends[0]);
    {
      Fd writer(ends[1]);
      if (!dc_->receive(mime, writer.fd)) return base::make_error("the selection is gone");
    }
    const auto start = std::chrono::steady_clock::now();
    Bytes data;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto limit = data.empty() ? kWaylandFirstByteWait : kWaylandContentWait;
      if (now - start >= limit) {
        if (data.empty()) {
          return base::make_error("the clipboard owner did not answer", kClipboardOccupied);
        }
        return base::make_error("the clipboard owner sent too slowly");
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (now - start));
      pollfd p{reader.fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      ssize_t got = ::read(reader.fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return base::make_error("the clipboard owner's pipe broke");
      if (got == 0) return data;
      if (data.size() + static_cast<std::size_t>(got) > kWaylandReadLimit) {
        return base::make_error("content too large");
      }
      data.insert(data.end(), chunk, chunk + got);
    }
  }

  std::unique_ptr<DataControl> dc_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

class WaylandBackend : public ClipboardBackend {
 public:
  base::Result<std::unique_ptr<ClipboardContext>> open() override { return WaylandContext::open(); }
};

class WaylandOrFallbackBackend : public ClipboardBackend {
 public:
  explicit WaylandOrFallbackBackend(std::shared_ptr<ClipboardBackend> fallback)
      : fallback_(std::move(fallback)) {}
  base::Result<std::unique_ptr<ClipboardContext>> open() override {
    if (wayland_display_set()) {
      auto context = WaylandContext::open();
      if (context || !fallback_) return context;
    }
    if (!fallback_) return base::make_error("WAYLAND_DISPLAY is not set");
    return fallback_->open();
  }

 private:
  std::shared_ptr<ClipboardBackend> fallback_;
};

// The set-up failed after the compositor was found usable.
struct SetupFailed {
  std::string reason;
};

class WaylandWatcher : public ClipboardWatcher {
 public:
  explicit WaylandWatcher(WatcherFactory fallback) : fallback_(std::move(fallback)) {}

  base::Result<void> run(ClipboardListenerHandler& handler, StopSignal& stop) override {
    if (wayland_display_set()) {
      auto dc = DataControl::connect();
      if (!dc) {
        std::fprintf(stdout, "Failed to start wayland: %s, fall back to x11\n",
                     dc.error().message().c_str());
        std::fflush(stdout);
      } else {
        auto watched = watch(**dc, handler, stop);
        if (auto* ran = std::get_if<base::Result<void>>(&watched)) return std::move(*ran);
        std::fprintf(stderr,
                     "Wayland clipboard listener initialization failed after probe succeeded: "
                     "%s. Falling back to X11.\n",
                     std::get<SetupFailed>(watched).reason.c_str());
        std::fflush(stderr);
      }
    }
    auto fallback = fallback_ ? fallback_() : nullptr;
    if (!fallback) return base::make_error("Failed to initialize clipboard: no display server");
    return fallback->run(handler, stop);
  }

 private:
  static std::variant<base::Result<void>, SetupFailed> watch(DataControl& dc,
                                                             ClipboardListenerHandler& handler,
                                                             StopSignal& stop) {
    if (auto r = dc.create_device(); !r) return SetupFailed{r.error().message()};
    const auto until = std::chrono::steady_clock::now() + kInitialSelectionWait;
    while (dc.selection_events() == 0) {
      if (stop.wait(std::chrono::milliseconds(0))) return base::Result<void>{};
      if (std::chrono::steady_clock::now() >= until) {
        return SetupFailed{"Timed out waiting for the initial Wayland clipboard selection"};
      }
      if (!dc.turn(kWatchStep)) return SetupFailed{dc.broken_reason()};
    }
    // The stop signal is taken by a worker, which raises the flag the loop looks at.
    std::atomic<bool> exit{false};
    std::atomic<bool> done{false};
    std::thread worker;
    try {
      worker = std::thread([&] {
        while (!done.load()) {
          if (stop.wait(kStopStep)) {
            exit.store(true);
            dc.wake();
            return;
          }
        }
      });
    } catch (const std::system_error& e) {
      return SetupFailed{std::string("cannot start the stop worker: ") + e.what()};
    }
    struct Join {
      std::thread& t;
      std::atomic<bool>& done;
      ~Join() {
        done.store(true);
        t.join();
      }
    } join{worker, done};

    handler.on_ready();
    std::uint64_t seen = dc.selection_events();
    for (;;) {
      if (exit.load()) return base::Result<void>{};
      bool alive = dc.turn(kWatchStep);
      for (std::uint64_t now = dc.selection_events(); seen < now; ++seen) handler.on_change();
      if (!alive) {
        // The compositor is gone: nothing is left to watch. The thread ends with the error, and
        // the next subscriber starts a new one.
        std::string text = "Failed to load clipboard: " + dc.broken_reason();
        handler.on_error(text);
        return base::Result<void>(base::make_error(text));
      }
    }
  }

  WatcherFactory fallback_;
};

}  // namespace

std::shared_ptr<ClipboardBackend> wayland_clipboard_backend() {
  return std::make_shared<WaylandBackend>();
}

std::shared_ptr<ClipboardBackend> wayland_or_fallback_backend(
    std::shared_ptr<ClipboardBackend> fallback) {
  return std::make_shared<WaylandOrFallbackBackend>(std::move(fallback));
}

std::unique_ptr<ClipboardWatcher> wayland_clipboard_watcher(WatcherFactory fallback) {
  return std::make_unique<WaylandWatcher>(std::move(fallback));
}

}  // namespace libquorvane::clipboard
