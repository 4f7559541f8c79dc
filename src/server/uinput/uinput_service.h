#pragma once

// The root service's three uinput channels: "_uinput_control" stores the screen's coordinate
// ranges, "_uinput_keyboard" gives each connection a virtual keyboard and types on it,
// "_uinput_mouse" gives each connection a virtual mouse. Each channel runs on a thread of its
// own with a current-thread runtime; only root or the active desktop user running our own
// executable is served.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/vqz_common/runtime/rate_limit.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_connection.h"
#include "src/server/uinput/evdev_keys.h"
#include "src/server/uinput/uinput_port.h"

namespace libquorvane::server::uinput {

namespace asio = boost::asio;

inline constexpr const char* kServiceTarget = "libquorvane::server::uinput::service";
inline constexpr const char* kAuthTarget = "libquorvane::ipc::ipc_auth";
inline constexpr const char* kKeyboardName = "Quorvane UInput Keyboard";
inline constexpr const char* kMouseName = "mouce-library-fake-mouse";

// ((min_x, max_x), (min_y, max_y)) of the virtual mouse, stored as received.
struct AxisRanges {
  std::int32_t min_x = 0;
  std::int32_t max_x = 0;
  std::int32_t min_y = 0;
  std::int32_t max_y = 0;
  bool operator==(const AxisRanges&) const = default;
};

class AxisRangesRecord {
 public:
  AxisRanges get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(AxisRanges value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  AxisRanges value_;
};

// The two rate-limited records of the services (5 s each).
struct UinputLimiters {
  explicit UinputLimiters(const base::Clock& clock = base::system_clock())
      : rejection(std::chrono::seconds(5), clock),
        key_state_error(std::chrono::seconds(5), clock) {}
  vqz_common::runtime::RateLimitGate rejection;
  vqz_common::runtime::RateLimitGate key_state_error;
};

// A keysym request of the process's portal remote-desktop session (state 1 down, 0 up).
using PortalKeysym = std::function<base::Result<void>(std::uint32_t keysym, bool down)>;

// What the services reach outside themselves. The ranges (which the control channel sets and
// the mouse channel reads) and the limiters are one set for the three channels of a process,
// built by its composition; both outlive the services.
struct UinputServiceDeps {
  UinputPort* port = &kernel_uinput_port();
  AxisRangesRecord* ranges = nullptr;
  UinputLimiters* limiters = nullptr;
  // The UID column of the active seat0 session (empty text when there is none).
  std::function<std::string()> seat0_uid_text;
  // The peer executable check of the protected channels.
  std::function<base::Result<void>(pid_t pid, std::string_view postfix)> check_executable;
  // A copy of the portal session's keysym request, none without a portal session.
  std::function<std::optional<PortalKeysym>()> portal_session;
};
// The process's deps over `ranges` and `limiters`: the kernel, loginctl's seat0 record, /proc's
// executable links, no portal.
// The active seat0 user is the one `desktop` (which outlives the deps) names.
UinputServiceDeps default_uinput_service_deps(AxisRangesRecord& ranges, UinputLimiters& limiters,
                                              ipc::DesktopSessionSource& desktop);

// Starts one connection's task on the service's runtime (or closes the connection).
using UinputTaskStarter =
    std::function<void(asio::any_io_executor, ipc::IpcConnection, const UinputServiceDeps&)>;

// The thread entries (current-thread runtime each) over `deps`, which outlive the thread.
void uinput_control_block_on(const UinputServiceDeps& deps);
void uinput_keyboard_block_on(const UinputServiceDeps& deps);
void uinput_mouse_block_on(const UinputServiceDeps& deps);
// The root service's start: the three threads, detached, in the order control, keyboard, mouse,
// all over `deps` (which outlive the process's threads).
void start_uinput_services(const UinputServiceDeps& deps);

// The largest frame a channel reads; a larger one ends the connection once its header is read.
// The largest legitimate value is a typed text, far below it.
inline constexpr std::size_t kMaxUinputFrame = 4 * 1024 * 1024;

// The pause after a failed accept (at the descriptor limit every accept fails at once).
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// The listener of the postfix and its accept loop, until the listener fails or ends.
asio::awaitable<void> serve_uinput_channel(std::string postfix, UinputTaskStarter starter,
                                           const UinputServiceDeps& deps);

// Whether the peer of `fd` may be served on `postfix` (logs every refusal).
bool authorize_uinput_peer(std::string_view postfix, int fd, const UinputServiceDeps& deps);
std::string uinput_peer_pid_error(std::string_view postfix);

void start_control_connection(asio::any_io_executor executor, ipc::IpcConnection connection,
                              const UinputServiceDeps& deps);
void spawn_keyboard_handler(asio::any_io_executor executor, ipc::IpcConnection connection,
                            const UinputServiceDeps& deps);
void start_mouse_connection(asio::any_io_executor executor, ipc::IpcConnection connection,
                            const UinputServiceDeps& deps);

// Sends one value; a failure is logged at debug level in the ignored-error form.
asio::awaitable<void> send_uinput_reply(ipc::IpcConnection& connection, ipc::Data value);

// ---- the virtual keyboard ----

class VirtualKeyboard {
 public:
  VirtualKeyboard(UinputPort& port, int fd, int event_fd)
      : port_(&port), fd_(fd), event_fd_(event_fd) {}
  VirtualKeyboard(VirtualKeyboard&& other) noexcept;
  VirtualKeyboard& operator=(VirtualKeyboard&&) = delete;
  ~VirtualKeyboard();
  UinputPort& port() const { return *port_; }
  int fd() const { return fd_; }
  int event_fd() const { return event_fd_; }

 private:
  UinputPort* port_;
  int fd_;
  int event_fd_;
};

base::Result<VirtualKeyboard> open_virtual_keyboard(UinputPort& port);

// The trace text of a keyboard request: no typed character and no text reaches it.
std::string describe_keyboard_data(const ipc::DataKeyboard& request);

// Applies one request; a GetKeyState answer goes back on `connection`.
asio::awaitable<void> handle_keyboard(ipc::IpcConnection& connection, VirtualKeyboard& keyboard,
                                      const ipc::DataKeyboard& request,
                                      const UinputServiceDeps& deps);
void input_text_wayland(std::u32string_view text, VirtualKeyboard& keyboard,
                        const UinputServiceDeps& deps);
void input_char_wayland_key_event(char32_t c, bool down, VirtualKeyboard& keyboard,
                                  const UinputServiceDeps& deps);
// The key's state, or the text of a GetKeyStateError answer.
std::expected<bool, std::string> query_key_state(VirtualKeyboard& keyboard, const Key& key,
                                                 const UinputServiceDeps& deps);

// ---- the virtual mouse ----

class VirtualMouse {
 public:
  VirtualMouse(UinputPort& port, int fd) : port_(&port), fd_(fd) {}
  VirtualMouse(VirtualMouse&& other) noexcept;
  VirtualMouse& operator=(VirtualMouse&& other) noexcept;
  // Removes the device (UI_DEV_DESTROY, then close).
  ~VirtualMouse();
  UinputPort& port() const { return *port_; }
  int fd() const { return fd_; }

 private:
  UinputPort* port_;
  int fd_;
};

base::Result<VirtualMouse> open_virtual_mouse(UinputPort& port, AxisRanges ranges);
void handle_mouse(VirtualMouse& mouse, const ipc::DataMouse& request);
// ceil(d × 0.5) in 32-bit floating point.
std::int32_t half_step(std::int32_t d);

// The most wheel steps one ScrollY request writes; larger counts are clamped to it. Every step
// is a record, a report and a 1 ms pause on the mouse thread that all mouse connections share.
inline constexpr std::int32_t kMaxScrollSteps = 64;

}  // namespace libquorvane::server::uinput
