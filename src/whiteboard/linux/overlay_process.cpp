/*
 * Runs the overlay from choosing an X display to shutdown. whiteboard_process_main settles the
 * display, starts the IPC server and looks up a label font, then hands the thread to run_overlay,
 * whose loop goes on until something ends it, such as an exit event or the idle limit. Events
 * cross from the IPC thread to the loop through LoopProxy, whose mutex guards the queue; the
 * scene, the window and the frame timer belong to the loop alone. The end has a fixed order: the
 * proxy refuses events, the server stops, and the X connection is closed last.
 */
#include "src/whiteboard/linux/overlay_process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/platform/linux/display_server.h"
#include "libs/pixora/src/common/x11_display.h"
#include "libs/vqz_common/log/log.h"
#include "src/platform/linux/desktop_checks.h"
#include "src/whiteboard/linux/overlay_window.h"
#include "src/whiteboard/server/whiteboard_ipc.h"

namespace libquorvane::whiteboard::linux {
namespace {

constexpr std::string_view kTarget = "libquorvane::whiteboard::linux";

// The loop's proxy: the IPC thread's events queue here and the eventfd wakes the loop.
class LoopProxy final : public server::EventProxy {
 public:
  LoopProxy() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~LoopProxy() override { ::close(fd_); }
  // Returns false once close() has run, so the caller can tell that the event was not taken. The
  // eventfd adds up its writes: three sends before the loop wakes leave a count of 3, which the
  // single read in take() sets back to 0.
  bool send(server::Pair pair) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(pair));
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    return true;
  }
  // The eventfd is read before the queue is emptied. An event sent between the two steps then
  // costs at most one wake with an empty queue; the other way round, its wake would be consumed
  // while the event stayed queued. The descriptor is non-blocking, so a pass with nothing queued
  // does not stall here.
  std::deque<server::Pair> take() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
  }
  // Drops what is still queued and makes later sends fail. The descriptor stays open until the
  // destructor.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
  std::deque<server::Pair> queue_;
  bool closed_ = false;
};

// Arms a one-shot timer, as the interval part stays zero; 16 ms becomes 0 s and 16,000,000 ns. A
// zero or negative time leaves the whole spec zero, which disarms the timer instead of firing it.
void set_timer(int fd, std::chrono::nanoseconds after) {
  itimerspec spec{};
  if (after > std::chrono::nanoseconds::zero()) {
    spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
  }
  ::timerfd_settime(fd, 0, &spec, nullptr);
}

base::Result<std::vector<DisplayBox>> display_boxes() {
  auto monitors = pixora::common::x11_display_list();
  if (!monitors) return std::unexpected(monitors.error());
  std::vector<DisplayBox> boxes;
  for (const auto& m : *monitors) boxes.push_back({m.x, m.y, m.width, m.height});
  return boxes;
}

// The loop over one X connection; returns when the overlay ends.
void run_overlay(xcb_connection_t* c, int screen_number, LoopProxy& proxy,
                 server::WhiteboardIpcServer& ipc, const LabelFont* font,
                 const OverlayOptions& options) {
  auto displays = display_boxes();
  if (!displays) {
    LOG_ERROR(kTarget, "Failed to get displays rect: {}", displays.error().message());
    return;
  }
  if (displays->empty()) {
    LOG_ERROR(kTarget, "Failed to get displays rect: no display");
    return;
  }
  auto window = OverlayWindow::create(c, screen_number, displays_rect(*displays));
  if (!window) {
    LOG_ERROR(kTarget, "Failed to create window: {}", window.error().message());
    return;
  }
  if (options.stats) options.stats->window = (*window)->id();
  const xcb_atom_t wm_protocols = intern(c, "WM_PROTOCOLS");
  const xcb_atom_t wm_delete = intern(c, "WM_DELETE_WINDOW");

  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  OverlayScene scene;
  const auto started = Clock::now();
  // The clock's epoch stands for "no frame yet", so with dirty set the first frame need not wait
  // for an interval to pass.
  Clock::time_point last_frame{};
  bool dirty = true, timer_armed = false, exit_requested = false;
  bool raise = false;
  PixelRect exposed;
  // Reads what the X connection holds: `queued_only` takes only what xcb has already read (a
  // reply waited for reads the events before it off the socket, and poll() would not see them).
  auto drain_x = [&](bool queued_only) {
    bool any = false;
    while (xcb_generic_event_t* event =
               queued_only ? xcb_poll_for_queued_event(c) : xcb_poll_for_event(c)) {
      any = true;
      // The top bit marks an event sent by another client, as close requests are: a client message
      // is 33 but arrives as 161, and the mask brings it back to 33. Type 0 is an error reply.
      const auto type = event->response_type & 0x7F;
      if (type == 0) {
        LOG_ERROR(kTarget, "{}", x_error_text(reinterpret_cast<xcb_generic_error_t*>(event)));
      } else if (type == XCB_EXPOSE) {
        // The picture is kept in the buffer: an exposure is presented again, not drawn.
        auto* e = reinterpret_cast<xcb_expose_event_t*>(event);
        exposed = exposed.united(
            {e->x, e->y, std::int64_t{e->x} + e->width, std::int64_t{e->y} + e->height});
      } else if (type == XCB_CONFIGURE_NOTIFY) {
        auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        // Only other windows count. Raising the overlay can itself cause a notify for it, and
        // answering that with another raise would keep the loop busy.
        if (e->window != (*window)->id()) raise = true;
      } else if (type == XCB_MAP_NOTIFY) {
        auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event);
        if (e->window != (*window)->id()) raise = true;
      } else if (type == XCB_CLIENT_MESSAGE) {
        auto* e = reinterpret_cast<xcb_client_message_event_t*>(event);
        if (e->type == wm_protocols && e->data.data32[0] == wm_delete) exit_requested = true;
      }
      // xcb hands over ownership of the event, so what is needed later has been copied into the
      // flags and `exposed` by now.
      std::free(event);
    }
    return any;
  };
  while (!exit_requested) {
    drain_x(false);
    if (xcb_connection_has_error(c)) {
      LOG_ERROR(kTarget, "Failed to run app: the X connection was lost");
      break;
    }
    // However many notifies one drain brought, the window is raised once.
    if (raise) (*window)->raise();
    raise = false;
    if (!exposed.empty()) {
      (*window)->present(exposed);
      exposed = {};
    }
    const auto now = Clock::now();
    // The whole batch is applied with one `now` before anything is drawn, so ten pointer moves
    // cost one frame. An exit event does not cut the batch short; the loop ends after it, without
    // drawing.
    for (auto& pair : proxy.take()) {
      switch (scene.apply(std::move(pair), now)) {
        case OverlayScene::Change::kExit:
          exit_requested = true;
          break;
        case OverlayScene::Change::kRedraw:
          dirty = true;
          break;
        case OverlayScene::Change::kNone:
          break;
      }
    }
    if (exit_requested) break;
    // Counts only until a first client has been accepted. The poll() below waits at most 500 ms,
    // so the limit is noticed within about half a second even when nothing happens.
    if (!ipc.accepted_any() && now - started >= options.idle_limit) {
      LOG_INFO(kTarget, "No whiteboard client connected in {} s",
               options.idle_limit.count() / 1000);
      break;
    }
    const bool fading = scene.prune(now);
    if (dirty || fading) {
      // Keeps frames at least one interval apart. With a frame drawn at 100 ms and a change at 105
      // ms, the next is due at 116 ms, so the timer is set for 11 ms and `dirty` stays set until
      // then.
      const auto due = last_frame + options.frame_interval;
      if (now >= due) {
        if (auto drawn = (*window)->draw(scene, font, now); !drawn)
          LOG_ERROR(kTarget, "Failed to draw window: {}", drawn.error().message());
        if (options.stats) options.stats->frames += 1;
        last_frame = now;
        // One more frame after the last ripple clears what it left.
        dirty = false;
        if (fading) {
          dirty = true;
          set_timer(timer, options.frame_interval);
          timer_armed = true;
        }
      } else if (!timer_armed) {
        set_timer(timer, due - now);
        timer_armed = true;
      }
    }
    // What a reply wait above read off the socket is queued already: poll() would not see it.
    if (drain_x(true)) continue;
    pollfd fds[] = {
        {xcb_get_file_descriptor(c), POLLIN, 0}, {proxy.fd(), POLLIN, 0}, {timer, POLLIN, 0}};
    // A window stacked above the overlay is normally seen by its notify; the stacking is also
    // checked twice a second, as a notify may come late or not at all (a window restacked by a
    // client the server serves first).
    const int ready = ::poll(fds, 3, 500);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && !(*window)->on_top()) (*window)->raise();
    if (fds[2].revents & POLLIN) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] auto read = ::read(timer, &expirations, sizeof expirations);
      // Without the read the timer would stay readable and poll() would return at once on each
      // pass. Clearing the flag lets the next early change arm it again.
      timer_armed = false;
    }
  }
  ::close(timer);
}

}  // namespace

// Starts from an inverted rectangle that any display replaces; an empty list returns it as it is,
// so run_overlay rejects that case first. Displays of 1920x1080 at (0, 0) and 2560x1440 at (1920,
// 0) give left 0, top 0, right 4480, bottom 1440. The sums are unsigned because signed overflow is
// undefined.
DisplayRect displays_rect(const std::vector<DisplayBox>& displays) {
  DisplayRect r;
  for (const auto& d : displays) {
    r.left = std::min(r.left, d.x);
    r.top = std::min(r.top, d.y);
    r.right = std::max(r.right, static_cast<std::int32_t>(static_cast<std::uint32_t>(d.x) +
                                                          static_cast<std::uint32_t>(d.width)));
    r.bottom = std::max(r.bottom, static_cast<std::int32_t>(static_cast<std::uint32_t>(d.y) +
                                                            static_cast<std::uint32_t>(d.height)));
  }
  return r;
}

void whiteboard_process_main(const OverlayOptions& options) {
  if (!(options.x11 ? options.x11() : ::base::platform::linux::is_x11())) {
    ::base::platform::linux::LoginSessions shell(::base::platform::linux::system_command_runner());
    auto display = platform::linux::get_xwayland_display(shell);
    // Without an Xwayland display there is nothing to connect to, and the process ends quietly.
    // When there is one, DISPLAY must be set before xcb_connect, which reads it because its name
    // argument is null.
    if (!display || !display->has_value()) return;
    ::setenv("DISPLAY", (*display)->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  // A failed xcb_connect still returns an object that carries the error and has to be released
  // with xcb_disconnect.
  if (!c || xcb_connection_has_error(c)) {
    LOG_ERROR(kTarget, "Failed to create event loop: cannot open the X display");
    if (c) xcb_disconnect(c);
    return;
  }
  // Declared before the server that refers to it, so it is destroyed after it.
  LoopProxy proxy;
  server::WhiteboardIpcServer ipc(proxy);
  ipc.start(options.postfix);
  // Stays null when no font is found; pointers and ripples are then drawn without labels.
  std::unique_ptr<LabelFont> font;
  if (auto found = lookup_label_font())
    font = std::move(*found);
  else
    LOG_ERROR(kTarget, "Failed to create font face: {}", found.error().message());
  // Waits at most 500 times 10 ms, about 5 s, and only for a run that is being watched.
  if (options.stats) {
    // The endpoint opens on the IPC thread.
    for (int i = 0; i < 500 && !ipc.listening() && !ipc.failed(); ++i) ::usleep(10'000);
    options.stats->listening = ipc.listening();
  }
  run_overlay(c, screen_number, proxy, ipc, font.get(), options);
  proxy.close();
  ipc.stop();
  xcb_disconnect(c);
}

}  // namespace libquorvane::whiteboard::linux
