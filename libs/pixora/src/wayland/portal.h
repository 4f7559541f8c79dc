#pragma once

// The desktop portal's screen-cast session over a private session-bus connection: the request
// chain runs synchronously on the caller's thread, one pass of at most 100 ms per incoming
// message, and ends with the PipeWire remote descriptor and the portal's streams.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace pixora::wayland {

// The local options the portal reads and writes (restore tokens, the offset cache); the
// composition root hands in the configuration's. Values are secrets: never logged.
class LocalOptions {
 public:
  virtual ~LocalOptions() = default;
  virtual std::string get_local_option(const std::string& key) = 0;
  virtual void set_local_option(const std::string& key, const std::string& value) = 0;
};

inline constexpr const char* kRestoreTokenOption = "wayland-restore-token";
inline constexpr const char* kRemoteDesktopRestoreTokenOption =
    "wayland-remote-desktop-restore-token";

// An owned descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // A duplicate (close-on-exec); the system error when the table is full.
  base::Result<UniqueFd> dup() const;

 private:
  int fd_ = -1;
};

// The session's connection, shared by every holder; the last release closes it, which gives
// the portal session up.
using SharedConnection = std::shared_ptr<GDBusConnection>;

struct PortalStream {
  std::uint64_t node_id = 0;
  std::uint64_t source_type = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  bool operator==(const PortalStream&) const = default;
};

struct PortalSession {
  std::vector<PortalStream> streams;
  std::string session_handle;
  SharedConnection connection;
  UniqueFd pipewire_fd;
  bool restore_supported = false;
};

// What a request depends on outside this code.
struct PortalEnv {
  LocalOptions* options = nullptr;
  // Whether a "--server" process of the program runs: ScreenCast-only session when true,
  // RemoteDesktop session otherwise.
  std::function<bool()> server_running;
  // The portal session record's flag (common::RdpSessionInfo), set when the portal reported a
  // stream's desktop position; none: not recorded.
  std::atomic<bool>* stream_positions_known = nullptr;
  // The bus address; empty: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when present.
  std::string bus_address;
  int max_passes = 1800;
  std::chrono::milliseconds pass_wait{100};
  std::chrono::milliseconds call_timeout{1000};
};

base::Result<PortalSession> portal_session_request(bool capture_cursor, const PortalEnv& env);

// AvailableCursorModes of the ScreenCast interface over a connection of its own.
base::Result<std::uint32_t> portal_cursor_modes(const PortalEnv& env);

// "/org/freedesktop/portal/desktop/request/<sender>/<token>", the sender being the unique name
// without its leading ':' and with '.' turned into '_'.
base::Result<std::string> portal_request_path(std::string_view unique_name, std::string_view token);

// The usable entries of a Start response's "streams" (a(ua{sv})). Sets `*position_seen` when
// an entry carried a two-number position.
std::vector<PortalStream> portal_streams_parse(GVariant* streams, bool* position_seen);

// A results dictionary as text for logs, with the restore token left out.
std::string portal_results_log_text(GVariant* results);

}  // namespace pixora::wayland
