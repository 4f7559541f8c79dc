#include "src/clipboard/x11_clipboard_watcher.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace libquorvane::clipboard {
namespace {

// How long one wait for the X server lasts before the stop signal is looked at again: while the
// signal wakes the wait itself, half a second; without that, a few milliseconds.
constexpr int kStopLookMs = 500;
constexpr int kPollMs = 20;

struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

class X11ClipboardWatcher : public ClipboardWatcher {
 public:
  base::Result<void> run(ClipboardListenerHandler& handler, StopSignal& stop) override {
    Connection conn;
    int screen_number = 0;
    conn.c = xcb_connect(nullptr, &screen_number);
    if (!conn.c || xcb_connection_has_error(conn.c)) {
      return base::make_error("Failed to initialize clipboard: cannot open the X display");
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn.c, &xcb_xfixes_id);
    if (!ext || !ext->present) {
      return base::make_error("Failed to initialize clipboard: XFIXES is not available");
    }
    auto* version =
        xcb_xfixes_query_version_reply(conn.c, xcb_xfixes_query_version(conn.c, 5, 0), nullptr);
    if (!version) return base::make_error("Failed to initialize clipboard: XFIXES version");
    std::free(version);

    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem || !it.data) {
      if (handler.on_error("Screen is not available") ==
          ClipboardListenerHandler::Decision::kStop) {
        return base::make_error("Screen is not available");
      }
      return wait_for_stop(stop);
    }
    const char* name = "CLIPBOARD";
    auto* atom = xcb_intern_atom_reply(
        conn.c, xcb_intern_atom(conn.c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    if (!atom) return fail(handler, stop, "Failed to load clipboard: no CLIPBOARD atom");
    xcb_atom_t clipboard = atom->atom;
    std::free(atom);
    constexpr std::uint32_t kMask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
    auto* error = xcb_request_check(
        conn.c, xcb_xfixes_select_selection_input_checked(conn.c, it.data->root, clipboard, kMask));
    if (error) {
      std::free(error);
      return fail(handler, stop, "Failed to load clipboard: selection input refused");
    }
    handler.on_ready();
    const std::uint8_t notify = ext->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    pollfd fds[2] = {{xcb_get_file_descriptor(conn.c), POLLIN, 0}, {stop.wake_fd(), POLLIN, 0}};
    const int wait_ms = fds[1].fd >= 0 ? kStopLookMs : kPollMs;
    for (;;) {
      if (stop.wait(std::chrono::milliseconds(0))) return {};
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn.c)) {
        bool changed = (event->response_type & 0x7f) == notify;
        std::free(event);
        if (changed) handler.on_change();
      }
      if (xcb_connection_has_error(conn.c)) {
        return fail(handler, stop, "Failed to load clipboard: the X connection broke");
      }
      // A descriptor of -1 is left out by poll().
      ::poll(fds, 2, wait_ms);
    }
  }

 private:
  static base::Result<void> wait_for_stop(StopSignal& stop) {
    while (!stop.wait(std::chrono::milliseconds(500))) {
    }
    return {};
  }
  static base::Result<void> fail(ClipboardListenerHandler& handler, StopSignal& stop,
                                 const std::string& text) {
    if (handler.on_error(text) == ClipboardListenerHandler::Decision::kStop) {
      return base::make_error(text);
    }
    return wait_for_stop(stop);
  }
};

}  // namespace

std::unique_ptr<ClipboardWatcher> x11_clipboard_watcher() {
  return std::make_unique<X11ClipboardWatcher>();
}

}  // namespace libquorvane::clipboard
