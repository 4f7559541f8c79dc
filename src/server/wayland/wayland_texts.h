#pragma once

// The sentences (or the three short keys) that tell the person at the controlling side why the
// screen cannot be shown on Wayland, and the error hook the capture library calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/result.h"

namespace libquorvane::server::wayland {

inline constexpr std::string_view kUbuntu2104Required = "ubuntu-21-04-required";
inline constexpr std::string_view kPortalUnavailable = "xdp-portal-unavailable";
inline constexpr std::string_view kHigherLinuxVersion = "wayland-requires-higher-linux-version";

struct OsNameAndVersion {
  std::string name;
  std::string version;
};

// NAME and VERSION_ID of the os-release file at `path`, unquoted; empty when unreadable.
OsNameAndVersion read_os_name_and_version(const std::string& path = "/etc/os-release");

// Ubuntu whose version compares below "21" (first two bytes, a shorter text being smaller).
bool is_ubuntu_before_21(const OsNameAndVersion& os);

// The peer's text for a stage text without its "wl-stage:" prefix.
std::string wayland_error_peer_text(std::string_view stage_text, bool ubuntu_before_21);
std::string gst_component_text(std::string_view detail);
std::string gst_plugin_missing_text(bool ubuntu_before_21);

// Logs a handshake failure unless the same text was logged less than ten minutes ago.
class HandshakeFailureLog {
 public:
  explicit HandshakeFailureLog(const base::Clock& clock) : clock_(clock) {}
  void log(std::string_view text);

 private:
  const base::Clock& clock_;
  std::mutex mutex_;
  std::optional<std::string> last_text_;
  std::chrono::steady_clock::time_point last_at_{};
};

// Logs every 10,000th capture failure (the first included), up to the millionth.
class CaptureFailureLog {
 public:
  void log(std::string_view text);
  std::uint32_t count() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t count_ = 0;
};

// The capture library's hook from a failure text to the error the peer sees. A reply that never
// came ("Did not receive a reply", GDBus's "Timeout was reached") ends only that capture attempt.
class WaylandCaptureErrorHook {
 public:
  WaylandCaptureErrorHook(std::function<OsNameAndVersion()> os, const base::Clock& clock)
      : os_(std::move(os)), handshake_log_(clock) {}
  base::Error operator()(std::string_view text);

 private:
  std::function<OsNameAndVersion()> os_;
  HandshakeFailureLog handshake_log_;
  CaptureFailureLog capture_log_;
};

// The hook as a function object for the capture library (one shared instance behind it).
std::function<base::Error(std::string_view)> wayland_capture_error_hook(
    std::function<OsNameAndVersion()> os, const base::Clock& clock = base::system_clock());

// The hook the composition root hands to the capture library: the Wayland one above when the
// display server is not X11 (os-release read at the first failure that asks for it), else none.
std::function<base::Error(std::string_view)> session_capture_error_hook();

}  // namespace libquorvane::server::wayland
