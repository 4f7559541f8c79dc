#include "src/keyboard/x11_keyboard_hook.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/vqz_common/log/log.h"

// Xlib names its event types with macros that clash with the hook's own names.
constexpr int kXKeyPress = KeyPress;
constexpr int kXKeyRelease = KeyRelease;
#undef KeyPress
#undef KeyRelease

namespace libquorvane::keyboard {

namespace {
constexpr std::string_view kTarget = "libquorvane::keyboard";

bool is_dead_keysym(KeySym sym) { return sym >= 0xFE50 && sym <= 0xFE93; }

// The text's UTF-16 units; stops at the first byte that does not start a valid sequence.
std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80             ? 1
                          : (b & 0xE0) == 0xC0 ? 2
                          : (b & 0xF0) == 0xE0 ? 3
                          : (b & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (n == 0 || i + n > text.size()) break;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += n;
  }
  return out;
}
}  // namespace

struct X11KeyboardHook::State {
  Callback callback;
  Display* display = nullptr;
  Window window = 0;
  XIM im = nullptr;
  XIC ic = nullptr;
  int pipe_read = -1;
  int pipe_write = -1;
  std::thread thread;
  std::atomic<bool> grabbed{false};
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t sent = 0;
  std::uint64_t done = 0;

  HookEvent event_of(XKeyEvent& key) {
    HookEvent event;
    event.type = key.type == kXKeyPress ? HookEventType::KeyPress : HookEventType::KeyRelease;
    event.key = hook_key_from_x_keycode(key.keycode);
    event.position_code = key.keycode;
    KeySym sym = NoSymbol;
    char buffer[64];
    int length = 0;
    std::string committed;
    if (key.type == kXKeyPress && ic != nullptr) {
      Status status = 0;
      length = Xutf8LookupString(ic, &key, buffer, sizeof(buffer), &sym, &status);
      if (status == XBufferOverflow && length > 0) {
        // A long input-method commit: the same lookup again with room for all of it.
        committed.resize(static_cast<std::size_t>(length));
        length = Xutf8LookupString(ic, &key, committed.data(), length, &sym, &status);
      }
      if (status != XLookupChars && status != XLookupBoth) length = 0;
      if (status == XLookupChars) sym = XLookupKeysym(&key, 0);
    } else {
      XLookupString(&key, nullptr, 0, &sym, nullptr);
      const std::uint32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
      if (key.type == kXKeyPress && c >= 0x20 && c != 0x7F) {
        length = xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), buffer, sizeof(buffer)) - 1;
      }
    }
    event.platform_code = static_cast<std::uint32_t>(sym);
    if (is_dead_keysym(sym)) {
      event.text = HookText{std::string(), {}, true};
    } else if (length > 0) {
      const char* chars = committed.empty() ? buffer : committed.data();
      std::string text(chars, std::min(static_cast<std::size_t>(length),
                                       committed.empty() ? sizeof(buffer) : committed.size()));
      auto units = utf16_of(text);
      event.text = HookText{std::move(text), std::move(units), false};
    }
    return event;
  }

  void apply(GrabCommand command) {
    if (command == GrabCommand::Enable) {
      const int status =
          XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      grabbed = status == GrabSuccess;
      if (status != GrabSuccess) LOG_ERROR(kTarget, "Cannot grab the keyboard: status {}", status);
      if (ic != nullptr) XSetICFocus(ic);
    } else {
      XUngrabKeyboard(display, CurrentTime);
      grabbed = false;
    }
    XSync(display, False);
  }

  void run() {
    const int x_fd = ConnectionNumber(display);
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != kXKeyPress && event.type != kXKeyRelease) {
          XFilterEvent(&event, None);
          continue;
        }
        XKeyEvent key = event.xkey;
        if (key.type == kXKeyPress && ic != nullptr && XFilterEvent(&event, None)) {
          // The input method took the key (a dead key or the first of a sequence).
          HookEvent dead;
          dead.type = HookEventType::KeyPress;
          dead.key = hook_key_from_x_keycode(key.keycode);
          dead.position_code = key.keycode;
          dead.platform_code = static_cast<std::uint32_t>(XLookupKeysym(&key, 0));
          dead.text = HookText{std::string(), {}, true};
          callback(dead);
          continue;
        }
        callback(event_of(key));
      }
      pollfd fds[2] = {{x_fd, POLLIN, 0}, {pipe_read, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        char commands[64];
        const ssize_t n = read(pipe_read, commands, sizeof(commands));
        if (n <= 0) break;
        bool stop = false;
        for (ssize_t i = 0; i < n; ++i) {
          if (commands[i] == 's') {
            stop = true;
          } else {
            apply(commands[i] == '0' ? GrabCommand::Enable : GrabCommand::Disable);
          }
        }
        {
          std::lock_guard lock(mutex);
          done += static_cast<std::uint64_t>(n);
        }
        cv.notify_all();
        if (stop) break;
      }
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
    }
    // The keyboard is never left grabbed when the hook ends.
    XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    grabbed = false;
    {
      std::lock_guard lock(mutex);
      done = sent;
    }
    cv.notify_all();
  }

  void send(char command) {
    {
      std::lock_guard lock(mutex);
      ++sent;
    }
    if (write(pipe_write, &command, 1) != 1) {
      std::lock_guard lock(mutex);
      --sent;
    }
  }
};

base::Result<std::shared_ptr<X11KeyboardHook>> X11KeyboardHook::start(Callback callback,
                                                                      std::string display) {
  auto state = std::make_shared<State>();
  state->callback = std::move(callback);
  state->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (state->display == nullptr) return base::make_error("Cannot open the X display");
  Display* d = state->display;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | FocusChangeMask;
  state->window = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapWindow(d, state->window);
  XSetLocaleModifiers("");
  state->im = XOpenIM(d, nullptr, nullptr, nullptr);
  if (state->im != nullptr) {
    state->ic = XCreateIC(state->im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                          XNClientWindow, state->window, XNFocusWindow, state->window, nullptr);
  }
  XSync(d, False);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (state->ic) XDestroyIC(state->ic);
    if (state->im) XCloseIM(state->im);
    XCloseDisplay(d);
    return base::make_error("Cannot create the hook's command pipe");
  }
  state->pipe_read = fds[0];
  state->pipe_write = fds[1];
  state->thread = std::thread([s = state.get()] { s->run(); });
  std::shared_ptr<X11KeyboardHook> hook(new X11KeyboardHook());
  hook->state_ = std::move(state);
  return hook;
}

X11KeyboardHook::~X11KeyboardHook() {
  state_->send('s');
  state_->thread.join();
  if (state_->ic) XDestroyIC(state_->ic);
  if (state_->im) XCloseIM(state_->im);
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
  close(state_->pipe_read);
  close(state_->pipe_write);
}

void X11KeyboardHook::send_grab_command(GrabCommand command) {
  state_->send(command == GrabCommand::Enable ? '0' : '1');
}

bool X11KeyboardHook::grabbed() const { return state_->grabbed; }

void X11KeyboardHook::sync() {
  std::unique_lock lock(state_->mutex);
  const auto target = state_->sent;
  state_->cv.wait(lock, [&] { return state_->done >= target; });
}

base::Result<void> hook_simulate(std::uint8_t x_keycode, bool down, const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    if (c != nullptr) xcb_disconnect(c);
    return base::make_error("Cannot connect to the X display");
  }
  auto cookie = xcb_test_fake_input_checked(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, x_keycode,
                                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  xcb_disconnect(c);
  if (error != nullptr) {
    free(error);
    return base::make_error("XTest refused the key event");
  }
  return {};
}

base::Result<std::shared_ptr<X11KeyboardHook>> start_grab_listener(Keyboard& keyboard,
                                                                   GrabHookSlot& slot) {
  auto hook = X11KeyboardHook::start(
      [&keyboard](const HookEvent& e) { return keyboard.grab_key_event(e); });
  if (!hook) {
    LOG_ERROR(kTarget, "Failed to start the keyboard grab listener: {}", hook.error().message());
    return hook;
  }
  slot.set(*hook);
  return hook;
}

}  // namespace libquorvane::keyboard
